#include "uOutputDevice.h"

#include "Convert.h"
#include "uForm.h"
#include "uGameData.h"
#include "uMainInterface.h"

#include <QPainter>

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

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
            entry.Error = std::current_exception();  // raised where that cell is reached
            anyError = true;
        }
    }
    return colours;
}

std::optional<int32_t> ReadCoordinate(const std::string& text)
{
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A ring of that thickness along the inside of the rectangle.
void PaintRing(QPainter& painter, const QRect& rect, int thickness, const QColor& colour)
{
    painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), thickness), colour);
    painter.fillRect(QRect(rect.left(), rect.bottom() - thickness + 1, rect.width(), thickness), colour);
    painter.fillRect(QRect(rect.left(), rect.top(), thickness, rect.height()), colour);
    painter.fillRect(QRect(rect.right() - thickness + 1, rect.top(), thickness, rect.height()), colour);
}

} // namespace

TCellBounds CellBounds(int32_t clientWidth, int32_t clientHeight, int32_t width, int32_t height, int32_t x,
                       int32_t y)
{
    const double cellWidth = double(clientWidth) / width;
    const double cellHeight = double(clientHeight) / height;
    return {int32_t(cellWidth * x), int32_t(cellHeight * y), int32_t(cellWidth * (x + 1)),
            int32_t(cellHeight * (y + 1))};
}

QColor PictureColour(const std::string& picture)
{
    const uint32_t colour = uint32_t(StrToInt(picture));
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

void PaintGrid(QImage& image, const TGameData& world)
{
    const int32_t width = world.Width();
    const int32_t height = world.Height();
    const int32_t pixelsWide = image.width();
    const int32_t pixelsHigh = image.height();
    if (width <= 0 || height <= 0 || image.isNull())
        return;
    const std::vector<int32_t> columnCell = CellOfPixel(pixelsWide, width, [&](int32_t x) {
        const TCellBounds cell = CellBounds(pixelsWide, pixelsHigh, width, height, x, 0);
        return std::pair(cell.X1, cell.X2);
    });
    const std::vector<int32_t> rowCell = CellOfPixel(pixelsHigh, height, [&](int32_t y) {
        const TCellBounds cell = CellBounds(pixelsWide, pixelsHigh, width, height, 0, y);
        return std::pair(cell.Y1, cell.Y2);
    });
    bool anyError = false;
    const std::unordered_map<int32_t, TTypeColour> colours = TypeColours(world, anyError);
    const std::vector<int32_t>& cells = world.Cells();

    // With a picture that does not convert, painting stops at the first cell showing it,
    // column by column: only the cells before it are painted.
    int64_t stopAt = int64_t(width) * height;  // in column order: x * height + y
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
            std::copy_n(reinterpret_cast<const QRgb*>(image.constScanLine(py - 1)), pixelsWide, line);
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

void PaintOwnFrame(QImage& image, const TGameData& world, int32_t userID)
{
    const TAreaType* own = world.TypeByName("user" + std::to_string(userID));
    if (!own || image.isNull())
        return;
    const std::optional<int32_t> x = ReadCoordinate(own->GetHeader("x"));
    const std::optional<int32_t> y = ReadCoordinate(own->GetHeader("y"));
    if (!x || !y || !world.InGrid(*x, *y))
        return;
    const TCellBounds cell = CellBounds(image.width(), image.height(), world.Width(), world.Height(), *x, *y);
    QRect frame(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1);
    const QPoint centre((cell.X1 + cell.X2) / 2, (cell.Y1 + cell.Y2) / 2);
    const QRgb shown = image.pixel(std::clamp(centre.x(), 0, image.width() - 1),
                                   std::clamp(centre.y(), 0, image.height() - 1));
    if (frame.width() < OwnFrameMinPx || frame.height() < OwnFrameMinPx) {
        frame.setSize(frame.size().expandedTo(QSize(OwnFrameMinPx, OwnFrameMinPx)));
        frame.moveCenter(centre);
    }
    QPainter painter(&image);
    // A white line just outside shows it on the (mostly black) grid, the ring inside
    // against the square itself.
    PaintRing(painter, frame.adjusted(-1, -1, 1, 1), 1, Qt::white);
    PaintRing(painter, frame, OwnFrameLinePx, qGray(shown) < 128 ? Qt::white : Qt::black);
}

TOutputDevice::TOutputDevice(TMainForm* form, TMainInterface* mainInterface)
    : MainInterface(mainInterface), Form(form), Timer(std::make_unique<TTimer>())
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
    PaintGrid(Form->ClientImage, *world);
    PaintOwnFrame(Form->ClientImage, *world, MainInterface->UserID);
}

} // namespace client
