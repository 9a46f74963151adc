#include "uOutputDevice.h"

#include "Application.h"
#include "Convert.h"
#include "uClientSettings.h"
#include "uForm.h"
#include "uGameData.h"
#include "uMainInterface.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace client {

namespace {

// For every pixel along one side, the cell whose bounds hold it, or -1 where no cell
// reaches (the bounds truncate, so the last pixels may be left out).
template <class Bounds>
std::vector<int32_t> CellOfPixel(int32_t pixels, int32_t cells, const Bounds& bounds)
{
    std::vector<int32_t> cellOf(size_t(std::max(pixels, 0)), -1);
    for (int32_t cell = 0; cell < cells; ++cell) {
        const auto [from, to] = bounds(cell);
        for (int32_t pixel = std::max(from, 0); pixel < std::min(to, pixels); ++pixel)
            cellOf[size_t(pixel)] = cell;
    }
    return cellOf;
}

// The colour of every registered area type ID (the first of an ID counts, as in
// TypeByID); a picture that does not convert keeps its error.
struct TTypeColour {
    QRgb Colour = 0;
    std::exception_ptr Error;
};

std::unordered_map<int32_t, TTypeColour> TypeColours(const TGameData& world, bool& anyError)
{
    std::unordered_map<int32_t, TTypeColour> colours;
    anyError = false;
    for (int i = 0; i < world.TypeCount(); ++i) {
        const TAreaType& areaType = *world.Types(i);
        if (colours.count(areaType.ID()))
            continue;
        TTypeColour& entry = colours[areaType.ID()];
        try {
            entry.Colour = PictureColour(areaType.Picture()).rgb();
        } catch (const EConvertError&) {
            entry.Error = std::current_exception(); // raised where that cell is reached
            anyError = true;
        }
    }
    return colours;
}

std::optional<int32_t> ReadCoordinate(const TAreaType& areaType, const std::string& name)
{
    const TOneHeader* header = areaType.FindHeader(name);
    if (!header)
        return std::nullopt;
    const std::string& text = header->Value;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A ring of that thickness along the inside of the rectangle; a rectangle too small to
// hold one is filled.
void PaintRing(QPainter& painter, const QRect& rect, int thickness, const QColor& colour)
{
    if (rect.width() <= 2 * thickness || rect.height() <= 2 * thickness) {
        painter.fillRect(rect, colour);
        return;
    }
    painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), thickness), colour);
    painter.fillRect(QRect(rect.left(), rect.bottom() - thickness + 1, rect.width(), thickness), colour);
    painter.fillRect(QRect(rect.left(), rect.top(), thickness, rect.height()), colour);
    painter.fillRect(QRect(rect.right() - thickness + 1, rect.top(), thickness, rect.height()), colour);
}

// The rectangle moved into the area where it fits, and cut to it where it does not.
QRect MovedInto(QRect rect, const QRect& area)
{
    if (rect.left() < area.left())
        rect.moveLeft(area.left());
    if (rect.right() > area.right())
        rect.moveRight(std::max(area.right(), area.left() + rect.width() - 1));
    if (rect.top() < area.top())
        rect.moveTop(area.top());
    if (rect.bottom() > area.bottom())
        rect.moveBottom(std::max(area.bottom(), area.top() + rect.height() - 1));
    return rect & area;
}

// The pixels of the own frame's square: the cell's, at least OwnFrameMinPx on a side
// around the cell's centre.
QRect FrameSquare(const TCellBounds& cell)
{
    QRect square(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1);
    if (square.width() < OwnFrameMinPx || square.height() < OwnFrameMinPx) {
        const QPoint centre((cell.X1 + cell.X2) / 2, (cell.Y1 + cell.Y2) / 2);
        square.setSize(square.size().expandedTo(QSize(OwnFrameMinPx, OwnFrameMinPx)));
        square.moveCenter(centre);
    }
    return square;
}

QFont NameFont()
{
    QFont font;
    font.setPixelSize(NameFontPx);
    return font;
}

} // namespace

TNameTexts::TNameTexts() : Font(NameFont()), Metrics(Font) {}

const TNameTexts::TText& TNameTexts::Get(const std::string& nickname, int maxWidth)
{
    if (maxWidth != maxWidth_ || texts_.size() >= MaxKept) {
        texts_.clear();
        maxWidth_ = maxWidth;
    }
    const auto [found, added] = texts_.try_emplace(nickname);
    if (added) {
        found->second.Text = Metrics.elidedText(platform::FromCp1252(nickname), Qt::ElideRight, maxWidth);
        found->second.Width = Metrics.horizontalAdvance(found->second.Text);
    }
    return found->second;
}

namespace {

// The cells a rectangle of pixels covers, as a range of columns or rows, or (where
// cells are smaller than pixels) the one each pixel shows.
template <class CellAt>
std::vector<int32_t> CoveredCells(int32_t from, int32_t to, const CellAt& cellAt)
{
    const int32_t first = cellAt(from);
    const int32_t last = cellAt(to);
    std::vector<int32_t> cells;
    if (last - first <= to - from) {
        for (int32_t cell = first; cell <= last; ++cell)
            cells.push_back(cell);
        return cells;
    }
    for (int32_t pixel = from; pixel <= to; ++pixel)
        if (cells.empty() || cells.back() != cellAt(pixel))
            cells.push_back(cellAt(pixel));
    return cells;
}

// True when the box covers no cell that shows an area type (but the player's own).
bool CoversNoSquare(const TGameData& world, const TGridLayout& layout, const QRect& box, int32_t playerID)
{
    const QRect onGrid = box & layout.Cells();
    if (onGrid.isEmpty())
        return true;
    const std::vector<int32_t> columns =
        CoveredCells(onGrid.left(), onGrid.right(), [&](int32_t px) { return layout.ColumnAt(px); });
    const std::vector<int32_t> rows =
        CoveredCells(onGrid.top(), onGrid.bottom(), [&](int32_t py) { return layout.RowAt(py); });
    const std::vector<int32_t>& cells = world.Cells();
    for (const int32_t x : columns)
        for (const int32_t y : rows) {
            const int32_t shown = cells[size_t(world.CellIndex(x, y))];
            if (shown != 0 && shown != playerID)
                return false;
        }
    return true;
}

bool LessByName(const TPlayer& a, const TPlayer& b)
{
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    const std::string& x = a.Nickname;
    const std::string& y = b.Nickname;
    const auto [atX, atY] = std::mismatch(x.begin(), x.end(), y.begin(), y.end(),
                                          [&](char l, char r) { return lower(l) == lower(r); });
    if (atX != x.end() && atY != y.end())
        return lower(*atX) < lower(*atY);
    if (atX != x.end() || atY != y.end())
        return atY != y.end(); // the shorter first
    return a.Type->ID() < b.Type->ID();
}

} // namespace

TCellBounds TGridLayout::Cell(int32_t x, int32_t y) const
{
    return {Left + int32_t(CellWidth * x), Top + int32_t(CellHeight * y), Left + int32_t(CellWidth * (x + 1)),
            Top + int32_t(CellHeight * (y + 1))};
}

QRect TGridLayout::Cells() const
{
    return QRect(Left, Top, int32_t(CellWidth * Width), int32_t(CellHeight * Height));
}

namespace {

// The cell along one side whose bounds [trunc(size * c), trunc(size * (c + 1))) hold
// the offset, clamped to the grid.
int32_t CellAlong(int32_t offset, double size, int32_t cells)
{
    if (cells <= 0 || size <= 0)
        return 0;
    int32_t cell = int32_t(std::clamp(std::floor(offset / size), 0.0, double(cells - 1)));
    // The division may land one cell off the truncated bounds.
    while (cell + 1 < cells && int32_t(size * (cell + 1)) <= offset)
        ++cell;
    while (cell > 0 && int32_t(size * cell) > offset)
        --cell;
    return cell;
}

} // namespace

int32_t TGridLayout::ColumnAt(int32_t px) const
{
    return CellAlong(px - Left, CellWidth, Width);
}

int32_t TGridLayout::RowAt(int32_t py) const
{
    return CellAlong(py - Top, CellHeight, Height);
}

TGridLayout GridLayout(QSize image, int32_t width, int32_t height, bool squareCells, bool withList)
{
    TGridLayout layout;
    layout.SquareCells = squareCells;
    layout.Width = width;
    layout.Height = height;
    layout.Area = QRect(QPoint(0, 0), image);
    if (withList) {
        const int listWidth = std::min(PlayerListWidthPx, image.width() / 3);
        layout.Area.setWidth(image.width() - listWidth);
        layout.List = QRect(layout.Area.width(), 0, listWidth, image.height());
    }
    if (width <= 0 || height <= 0)
        return layout;
    const double areaWidth = layout.Area.width();
    const double areaHeight = layout.Area.height();
    if (!squareCells) {
        layout.CellWidth = areaWidth / width;
        layout.CellHeight = areaHeight / height;
        return layout;
    }
    // Whole pixels on a side keep every cell square; below a pixel the cells share them.
    double side = std::min(areaWidth / width, areaHeight / height);
    if (side >= 1)
        side = std::floor(side);
    layout.CellWidth = layout.CellHeight = side;
    layout.Left = (layout.Area.width() - int32_t(side * width)) / 2;
    layout.Top = (layout.Area.height() - int32_t(side * height)) / 2;
    return layout;
}

TCellBounds CellBounds(int32_t clientWidth, int32_t clientHeight, int32_t width, int32_t height, int32_t x,
                       int32_t y)
{
    return GridLayout(QSize(clientWidth, clientHeight), width, height, false, false).Cell(x, y);
}

QColor PictureColour(const std::string& picture)
{
    const uint32_t colour = uint32_t(StrToInt(picture));
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

void PaintGrid(QImage& image, const TGameData& world, const TGridLayout& layout)
{
    const int32_t width = world.Width();
    const int32_t height = world.Height();
    const int32_t pixelsWide = image.width();
    const int32_t pixelsHigh = image.height();
    if (width <= 0 || height <= 0 || image.isNull())
        return;
    const QRect grid = layout.Cells() & image.rect();
    if (layout.SquareCells) {
        QPainter painter(&image);
        const QRect area = layout.Area & image.rect();
        const QColor margin = QColor::fromRgb(MarginColour);
        painter.fillRect(QRect(area.left(), area.top(), area.width(), grid.top() - area.top()), margin);
        painter.fillRect(QRect(area.left(), grid.bottom() + 1, area.width(), area.bottom() - grid.bottom()),
                         margin);
        painter.fillRect(QRect(area.left(), grid.top(), grid.left() - area.left(), grid.height()), margin);
        painter.fillRect(QRect(grid.right() + 1, grid.top(), area.right() - grid.right(), grid.height()), margin);
    }
    const std::vector<int32_t> columnCell = CellOfPixel(pixelsWide, width, [&](int32_t x) {
        const TCellBounds cell = layout.Cell(x, 0);
        return std::pair(cell.X1, cell.X2);
    });
    const std::vector<int32_t> rowCell = CellOfPixel(pixelsHigh, height, [&](int32_t y) {
        const TCellBounds cell = layout.Cell(0, y);
        return std::pair(cell.Y1, cell.Y2);
    });
    bool anyError = false;
    const std::unordered_map<int32_t, TTypeColour> colours = TypeColours(world, anyError);
    const std::vector<int32_t>& cells = world.Cells();

    // With a picture that does not convert, painting stops at the first cell showing it,
    // column by column: only the cells before it are painted.
    int64_t stopAt = int64_t(width) * height; // in column order: x * height + y
    std::exception_ptr stopError;
    if (anyError) {
        for (int32_t x = 0; x < width && !stopError; ++x)
            for (int32_t y = 0; y < height && !stopError; ++y) {
                const auto found = colours.find(cells[size_t(world.CellIndex(x, y))]);
                if (found != colours.end() && found->second.Error) {
                    stopAt = int64_t(x) * height + y;
                    stopError = found->second.Error;
                }
            }
    }

    const QRgb black = QColor(Qt::black).rgb();
    const auto colourOf = [&](int32_t id) {
        const auto found = colours.find(id);
        return found == colours.end() ? black : found->second.Colour;
    };
    for (int32_t py = 0; py < pixelsHigh; ++py) {
        const int32_t y = rowCell[size_t(py)];
        if (y < 0)
            continue;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(py));
        // A pixel row showing the same cells as the one above is a copy of it.
        if (py > 0 && rowCell[size_t(py - 1)] == y) {
            if (!grid.isEmpty())
                std::copy_n(reinterpret_cast<const QRgb*>(image.constScanLine(py - 1)) + grid.left(), grid.width(),
                            line + grid.left());
            continue;
        }
        const int32_t* row = cells.data() + world.CellIndex(0, y);
        // Each run of pixels within one cell is filled at once.
        for (int32_t px = 0; px < pixelsWide;) {
            const int32_t x = columnCell[size_t(px)];
            int32_t end = px + 1;
            while (end < pixelsWide && columnCell[size_t(end)] == x)
                ++end;
            if (x >= 0 && int64_t(x) * height + y < stopAt)
                std::fill(line + px, line + end, colourOf(row[x]));
            px = end;
        }
    }
    if (stopError)
        std::rethrow_exception(stopError);
}

void PaintOwnFrame(QImage& image, const TGameData& world, int32_t userID, const TGridLayout& layout)
{
    const TAreaType* own = world.TypeByName(UserTypeName(userID));
    if (!own || image.isNull())
        return;
    const std::optional<int32_t> x = ReadCoordinate(*own, "x");
    const std::optional<int32_t> y = ReadCoordinate(*own, "y");
    if (!x || !y || !world.InGrid(*x, *y))
        return;
    const TCellBounds cell = layout.Cell(*x, *y);
    const QPoint centre((cell.X1 + cell.X2) / 2, (cell.Y1 + cell.Y2) / 2);
    const QRgb shown =
        image.pixel(std::clamp(centre.x(), 0, image.width() - 1), std::clamp(centre.y(), 0, image.height() - 1));
    // A white line just outside shows it on the (mostly black) grid, the ring inside
    // against the square itself. At the area's edges the line comes inside the square;
    // a frame grown beyond a small square moves inwards whole.
    const QRect square = FrameSquare(cell);
    const QRect area = layout.Area & image.rect();
    const bool grown = square.width() > cell.X2 - cell.X1 || square.height() > cell.Y2 - cell.Y1;
    const QRect outer =
        grown ? MovedInto(square.adjusted(-1, -1, 1, 1), area) : square.adjusted(-1, -1, 1, 1) & area;
    QPainter painter(&image);
    PaintRing(painter, outer, 1, Qt::white);
    PaintRing(painter, outer.adjusted(1, 1, -1, -1), OwnFrameLinePx, qGray(shown) < 128 ? Qt::white : Qt::black);
}

std::vector<TPlayer> Players(const TGameData& world, int32_t userID)
{
    std::vector<TPlayer> players;
    const std::string ownName = UserTypeName(userID);
    bool ownFound = false;
    for (int i = 0; i < world.TypeCount(); ++i) {
        const TAreaType& areaType = *world.Types(i);
        const TOneHeader* nickname = areaType.FindHeader(NicknameHeader);
        if (!nickname)
            continue;
        const std::optional<int32_t> x = ReadCoordinate(areaType, "x");
        const std::optional<int32_t> y = ReadCoordinate(areaType, "y");
        const bool placed = x && y && world.InGrid(*x, *y);
        // The first area type of the own name counts, as in TypeByName.
        const bool own = !ownFound && areaType.Name() == ownName;
        ownFound = ownFound || own;
        players.push_back({&areaType, nickname->Value, placed ? *x : -1, placed ? *y : -1, own});
        if (own)
            std::rotate(players.begin(), players.end() - 1, players.end());
    }
    return players;
}

void PaintNames(QImage& image, const TGameData& world, const std::vector<TPlayer>& players,
                const TGridLayout& layout, TNameTexts& texts)
{
    const QRect area = layout.Area & image.rect();
    if (players.empty() || area.isEmpty() || layout.Width <= 0 || layout.Height <= 0)
        return;
    QPainter painter(&image);
    painter.setClipRect(area); // an own name cut to a small area keeps to it
    painter.setFont(texts.Font);
    const QFontMetrics& metrics = texts.Metrics;
    // The boxes drawn so far, and the own frame, which no name covers.
    std::vector<QRect> taken;
    for (const TPlayer& player : players) {
        if (player.X < 0)
            continue;
        const int32_t id = player.Type->ID();
        // A player under another one on the same cell has no square to name.
        if (!player.Own && world.GetCell(player.X, player.Y) != id)
            continue;
        const QRect square = FrameSquare(layout.Cell(player.X, player.Y)).adjusted(-1, -1, 1, 1);
        if (player.Own)
            taken.push_back(square);
        const TNameTexts::TText& text = texts.Get(player.Nickname, NameMaxWidthPx);
        const QSize box(text.Width + 2 * NamePaddingPx, metrics.height());
        const QPoint centre = square.center();
        const QRect places[] = {
            QRect(QPoint(centre.x() - box.width() / 2, square.bottom() + 1), box),
            QRect(QPoint(centre.x() - box.width() / 2, square.top() - box.height()), box),
            QRect(QPoint(square.right() + 1, centre.y() - box.height() / 2), box),
            QRect(QPoint(square.left() - box.width(), centre.y() - box.height() / 2), box),
        };
        const auto fits = [&](const QRect& place) {
            return area.contains(place)
                   && std::none_of(taken.begin(), taken.end(), [&](const QRect& t) { return t.intersects(place); })
                   && CoversNoSquare(world, layout, place, id);
        };
        const QRect* found = std::find_if(std::begin(places), std::end(places), fits);
        QRect place;
        if (found != std::end(places))
            place = *found;
        else if (player.Own)
            place = MovedInto(places[0], area);
        else
            continue;
        taken.push_back(place);
        painter.fillRect(place, player.Own ? Qt::white : Qt::black);
        painter.setPen(player.Own ? Qt::black : Qt::white);
        painter.drawText(place.left() + NamePaddingPx, place.top() + metrics.ascent(), text.Text);
    }
}

void PaintPlayerList(QImage& image, const std::vector<TPlayer>& players, const TGridLayout& layout,
                     TNameTexts& texts)
{
    const QRect list = layout.List & image.rect();
    if (list.isEmpty())
        return;
    QPainter painter(&image);
    painter.setClipRect(list);
    painter.fillRect(list, QColor::fromRgb(PlayerListColour));
    painter.setFont(texts.Font);
    const QFontMetrics& metrics = texts.Metrics;
    painter.setPen(QColor::fromRgb(PlayerListTextColour));
    const int left = list.left() + 3;
    const int textLeft = left + PlayerListSwatchPx + 4;
    const int textWidth = std::max(0, list.right() - textLeft - 2);
    const auto baseline = [&](int row) {
        return list.top() + row * PlayerListRowPx + (PlayerListRowPx + metrics.ascent() - metrics.descent()) / 2;
    };
    const size_t count = players.size();
    painter.drawText(left, baseline(0), QString("%1 player%2").arg(count).arg(count == 1 ? "" : "s"));

    // The own first, then the others by name: only the rows shown are put in order.
    const size_t rows = size_t(std::max(0, list.height() / PlayerListRowPx - 1));
    const size_t shown = count <= rows ? count : rows - std::min<size_t>(rows, 1);
    std::vector<const TPlayer*> order;
    order.reserve(count);
    for (const TPlayer& player : players)
        order.push_back(&player);
    const auto others = order.begin() + (count > 0 && order.front()->Own ? 1 : 0);
    const auto sortedEnd = order.begin() + std::ptrdiff_t(std::max(shown, size_t(others - order.begin())));
    std::partial_sort(others, sortedEnd, order.end(),
                      [](const TPlayer* a, const TPlayer* b) { return LessByName(*a, *b); });
    for (size_t i = 0; i < shown; ++i) {
        const TPlayer& player = *order[i];
        const int top = list.top() + int(i + 1) * PlayerListRowPx;
        const QRect swatch(left, top + (PlayerListRowPx - PlayerListSwatchPx) / 2, PlayerListSwatchPx,
                           PlayerListSwatchPx);
        painter.fillRect(swatch, PictureColour(player.Type->Picture()));
        if (player.Own) {
            PaintRing(painter, swatch.adjusted(-1, -1, 1, 1), 1, Qt::white);
            painter.setPen(Qt::white);
        }
        painter.drawText(textLeft, baseline(int(i + 1)), texts.Get(player.Nickname, textWidth).Text);
        painter.setPen(QColor::fromRgb(PlayerListTextColour));
    }
    if (shown < count)
        painter.drawText(left, baseline(int(shown + 1)), QString("+ %1 more").arg(count - shown));
}

bool SquareCellsSetting()
{
    return ReadSwitch(settings::SquareCells);
}

TOutputDevice::TOutputDevice(TMainForm* form, TMainInterface* mainInterface)
    : MainInterface(mainInterface),
      Form(form),
      Timer(std::make_unique<TTimer>()),
      SquareCells(SquareCellsSetting())
{
    Timer->OnTimer = [this](TTimer*) {
        if (Form)
            Form->ShowStatus();
        Repaint();
    };
    Timer->StartWithInterval(uint32_t(UpdateInterval()));
}

void TOutputDevice::Repaint()
{
    if (!MainInterface || !MainInterface->IsLoggedIn())
        return;
    const TGameData* world = MainInterface->GameData.get();
    if (!world || !Form || Form->ClientImage.isNull())
        return;
    // What this tick paints is shown at the window's next paint, also when a cell fails.
    Form->ShowClientImage();
    if (world->Width() <= 0 || world->Height() <= 0)
        return;
    const std::vector<TPlayer> players = Players(*world, MainInterface->UserID);
    if (!players.empty())
        Form->MakeRoomForPlayerList();
    QImage& image = Form->ClientImage;
    const TGridLayout layout =
        GridLayout(image.size(), world->Width(), world->Height(), SquareCells, !players.empty());
    PaintGrid(image, *world, layout);
    PaintOwnFrame(image, *world, MainInterface->UserID, layout);
    PaintNames(image, *world, players, layout, labels_);
    PaintPlayerList(image, players, layout, rows_);
}

} // namespace client
