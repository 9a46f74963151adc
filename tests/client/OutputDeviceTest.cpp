// The output device: the cell bounds as a table, picture colours, and what a tick paints
// into the main window's client area (offscreen).
#include "TestSupport.h"

#include "Convert.h"
#include "uConsts.h"
#include "uFileIO.h"
#include "uForm.h"
#include "uOutputDevice.h"

#include <QPainter>
#include <QPixmap>

#include <gtest/gtest.h>

#include <random>

using client::CellBounds;
using client::TCellBounds;
using client::TMainForm;

namespace {

using namespace std::chrono_literals;

// Black, red, white, green and blue as QImage pixels.
constexpr QRgb Black = 0xFF000000, Red = 0xFFFF0000, White = 0xFFFFFFFF, Green = 0xFF00FF00, Blue = 0xFF0000FF;
constexpr QRgb Marker = 0xFF123456;

} // namespace

TEST(CellBoundsTest, CellsTileTheClientAreaAsTheFormulaTruncates)
{
    struct Row {
        int cw, ch, width, height, x, y;
        TCellBounds bounds;
    };
    const Row rows[] = {
        // 343 x 438 over 20 x 20: columns of 17.15, rows of 21.9 pixels.
        {343, 438, 20, 20, 0, 0, {0, 0, 17, 21}},
        {343, 438, 20, 20, 1, 1, {17, 21, 34, 43}},
        {343, 438, 20, 20, 19, 19, {325, 416, 343, 438}},
        // The product falls just below 26: the last column ends one pixel early.
        {26, 23, 23, 23, 22, 22, {24, 22, 25, 23}},
        {26, 23, 23, 23, 21, 0, {23, 0, 24, 1}},
        // Fewer pixels than cells: some cells are empty.
        {3, 3, 6, 6, 1, 1, {0, 0, 1, 1}},
        {3, 3, 6, 6, 2, 3, {1, 1, 1, 2}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CellBounds(r.cw, r.ch, r.width, r.height, r.x, r.y), r.bounds)
            << r.cw << "x" << r.ch << " " << r.width << "x" << r.height << " cell " << r.x << "," << r.y;
}

TEST(PictureColourTest, RedIsTheLowestByte)
{
    EXPECT_EQ(client::PictureColour("255").rgb(), Red);
    EXPECT_EQ(client::PictureColour("65280").rgb(), Green);
    EXPECT_EQ(client::PictureColour("16711680").rgb(), Blue);
    EXPECT_EQ(client::PictureColour("16777215").rgb(), White);
    EXPECT_EQ(client::PictureColour("0").rgb(), Black);
    EXPECT_EQ(client::PictureColour("-1").rgb(), White);
    for (const std::string bad : {"", "red", "12x", "1.5"})
        EXPECT_THROW(client::PictureColour(bad), EConvertError) << bad;
}

namespace {

// A shown main window with its game, a world received as change records, and the
// repaint timer slowed down so that a test paints when it wants to.
class OutputDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteSetting(ProgramDir + "updateinterval", "100000");
        WriteSetting(ProgramDir + "serverurl", "http://127.0.0.1:1/");
        form.show();
        form.Initialize();
        ASSERT_EQ(form.ClientImage.size(), QSize(343, 438));
        form.ClientImage.fill(Marker);
    }

    void Receive(const std::string& records)
    {
        form.MainInterface->GameData->ApplyList(TGameDataChangeList(records));
    }

    QRgb PixelOfCell(int x, int y) const
    {
        const TGameData& world = *form.MainInterface->GameData;
        const TCellBounds cell = CellBounds(343, 438, world.Width(), world.Height(), x, y);
        return form.ClientImage.pixel((cell.X1 + cell.X2) / 2, (cell.Y1 + cell.Y2) / 2);
    }

    ScratchProgramDir folder;
    TMainForm form;
};

} // namespace

TEST_F(OutputDeviceTest, ATickWhileLoggedInPaintsEveryCellInItsColour)
{
    form.MainInterface->UserID = 1;
    Receive("an3|2\r\ntn1|user1\r\ntp1|255\r\ntn2|user2\r\ntp2|16777215\r\ntn3|user3\r\ntp3|16711680\r\n"
            "ap0|0|1\r\nap2|1|2\r\nap1|1|3\r\nap2|0|9\r\n");
    form.OutputDevice->Repaint();
    EXPECT_EQ(PixelOfCell(0, 0), Red);
    EXPECT_EQ(PixelOfCell(2, 1), White);
    EXPECT_EQ(PixelOfCell(1, 1), Blue);
    EXPECT_EQ(PixelOfCell(1, 0), Black); // empty
    EXPECT_EQ(PixelOfCell(2, 0), Black); // an ID no area type has
    // The whole area is covered, edges included.
    EXPECT_EQ(form.ClientImage.pixel(0, 0), Red);
    EXPECT_EQ(form.ClientImage.pixel(342, 437), White);
    EXPECT_EQ(form.ClientImage.pixel(342, 0), Black);

    // The window shows what the tick painted.
    const QImage shown = form.centralWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(343, 438));
    EXPECT_EQ(shown.pixel(5, 5), Red);
    EXPECT_EQ(shown.pixel(340, 430), White);
}

TEST_F(OutputDeviceTest, NothingIsPaintedWhileLoggedOutOrBeforeTheWorldHasASize)
{
    form.OutputDevice->Repaint(); // logged out, 0 x 0 world
    form.MainInterface->UserID = 1;
    form.OutputDevice->Repaint(); // logged in, 0 x 0 world
    EXPECT_EQ(form.ClientImage.pixel(100, 100), Marker);

    Receive("an2|2\r\ntn1|user1\r\ntp1|255\r\nap0|0|1\r\n");
    form.MainInterface->UserID = 0;
    form.OutputDevice->Repaint();
    EXPECT_EQ(form.ClientImage.pixel(10, 10), Marker);
    EXPECT_EQ(form.ClientImage.pixel(300, 400), Marker);
}

TEST_F(OutputDeviceTest, APictureThatIsNoIntegerStopsTheTickAfterTheCellsBeforeIt)
{
    form.MainInterface->UserID = 1;
    Receive("an2|2\r\ntn1|user1\r\ntp1|255\r\ntn2|user2\r\ntp2|grey\r\nap0|0|1\r\nap1|0|2\r\n");
    EXPECT_THROW(form.OutputDevice->Repaint(), EConvertError);
    // Column 0 comes first; column 1 stops at its first cell.
    EXPECT_EQ(PixelOfCell(0, 0), Red);
    EXPECT_EQ(PixelOfCell(0, 1), Black);
    EXPECT_EQ(PixelOfCell(1, 0), Marker);
    EXPECT_EQ(PixelOfCell(1, 1), Marker);
}

TEST_F(OutputDeviceTest, TheTimerReportsABadPictureAsAnErrorLineAndKeepsRunning)
{
    form.Uninitialize();
    WriteSetting(ProgramDir + "updateinterval", "20");
    form.Initialize();
    form.MainInterface->UserID = 1;
    Receive("an1|1\r\ntn1|user1\r\ntp1|grey\r\nap0|0|1\r\n");
    LogCapture log;
    const std::string line = "ERROR: 'grey' is not a valid integer value";
    ASSERT_TRUE(WaitUntil([&] {
        const auto lines = log.Lines();
        return std::count(lines.begin(), lines.end(), line) >= 2;
    }));
    EXPECT_TRUE(form.OutputDevice->Timer->IsRunning());
    // Fixed, the next tick paints.
    Receive("tp1|65280\r\n");
    ASSERT_TRUE(WaitUntil([&] { return form.ClientImage.pixel(100, 100) == Green; }));
    form.MainInterface->UserID = 0;
}

namespace {

// What painting the cells one by one, column by column, gives: the rule PaintGrid keeps.
// With square cells the grid's area is first filled in the margin colour.
QImage PaintedCellByCell(QSize size, const TGameData& world, QRgb background, const client::TGridLayout& layout)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(background);
    QPainter canvas(&image);
    if (layout.SquareCells)
        canvas.fillRect(layout.Area, QColor::fromRgb(client::MarginColour));
    for (int32_t x = 0; x < world.Width(); ++x)
        for (int32_t y = 0; y < world.Height(); ++y) {
            const TAreaType* areaType = world.TypeAtCell(x, y);
            const QColor colour = areaType ? client::PictureColour(areaType->Picture()) : QColor(Qt::black);
            const TCellBounds cell = layout.Cell(x, y);
            canvas.fillRect(QRect(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1), colour);
        }
    return image;
}

// A world of that size whose cells show five area types and empty cells at random.
void FillAtRandom(TGameData& world, int width, int height, std::mt19937& random)
{
    world.NewArea(width, height);
    std::string records;
    for (int id = 1; id <= 5; ++id)
        records += "tn" + std::to_string(id) + "|user" + std::to_string(id) + "\r\ntp" + std::to_string(id) + "|"
                   + std::to_string(random() & 0xFFFFFF) + "\r\n";
    world.ApplyList(TGameDataChangeList(records));
    for (int32_t x = 0; x < width; ++x)
        for (int32_t y = 0; y < height; ++y)
            world.Place(x, y, int32_t(random() % 7)); // 0 and 6: no area type, black
}

} // namespace

// Each row: a world and an image size; the image painted at once equals the cells
// painted one by one, pixel for pixel, edges and left-out pixels included.
TEST(PaintGridTest, GivesTheColoursAndBoundsOfPaintingEveryCell)
{
    const struct {
        int width, height, pixelsWide, pixelsHigh;
    } rows[] = {
        {3, 2, 343, 438},     {20, 20, 343, 438},  {23, 23, 26, 23}, {200, 200, 343, 438}, {343, 438, 343, 438},
        {344, 439, 343, 438}, {1000, 7, 343, 438}, {6, 6, 3, 3},     {1, 1, 5, 5},         {4096, 3, 343, 438},
    };
    std::mt19937 random(7);
    for (const auto& r : rows) {
        TGameData world;
        FillAtRandom(world, r.width, r.height, random);
        const QSize size(r.pixelsWide, r.pixelsHigh);
        QImage painted(size, QImage::Format_RGB32);
        painted.fill(Marker);
        const client::TGridLayout layout = client::GridLayout(size, r.width, r.height, false, false);
        client::PaintGrid(painted, world, layout);
        EXPECT_EQ(painted, PaintedCellByCell(size, world, Marker, layout))
            << r.width << "x" << r.height << " on " << r.pixelsWide << "x" << r.pixelsHigh;
    }
}

// Each row: a window size, a world, with or without the list of players; the square
// cells are centred in the grid's area, a whole number of pixels on a side where it
// holds at least one per cell, and the painted image equals the cells painted one by
// one over the margin colour.
TEST(PaintGridTest, SquareCellsAreCentredInTheGridAreaAtEverySize)
{
    const struct {
        int pixelsWide, pixelsHigh, width, height;
        bool list;
        QRect cells;
        QRect area;
    } rows[] = {
        {343, 438, 20, 20, false, {1, 49, 340, 340}, {0, 0, 343, 438}},     // the window at start-up
        {463, 438, 20, 20, true, {1, 49, 340, 340}, {0, 0, 343, 438}},      // the same grid beside the list
        {800, 300, 20, 10, false, {100, 0, 600, 300}, {0, 0, 800, 300}},    // a wide window
        {100, 100, 3, 7, false, {29, 1, 42, 98}, {0, 0, 100, 100}},         // a tall world
        {343, 438, 1000, 1000, false, {0, 47, 343, 343}, {0, 0, 343, 438}}, // cells below a pixel
        {30, 600, 1, 1, true, {0, 290, 20, 20}, {0, 0, 20, 600}},           // the list takes a third at most
    };
    std::mt19937 random(11);
    for (const auto& r : rows) {
        const std::string name = std::to_string(r.width) + "x" + std::to_string(r.height) + " on "
                                 + std::to_string(r.pixelsWide) + "x" + std::to_string(r.pixelsHigh);
        const QSize size(r.pixelsWide, r.pixelsHigh);
        const client::TGridLayout layout = client::GridLayout(size, r.width, r.height, true, r.list);
        EXPECT_EQ(layout.Area, r.area) << name;
        EXPECT_EQ(layout.Cells(), r.cells) << name;
        if (layout.CellWidth >= 1)
            for (const auto& [x, y] :
                 {std::pair(0, 0), std::pair(r.width - 1, r.height - 1), std::pair(r.width / 2, 0)}) {
                const TCellBounds cell = layout.Cell(x, y);
                EXPECT_EQ(cell.X2 - cell.X1, cell.Y2 - cell.Y1) << name << " cell " << x << "," << y;
            }
        TGameData world;
        FillAtRandom(world, r.width, r.height, random);
        QImage painted(size, QImage::Format_RGB32);
        painted.fill(Marker);
        client::PaintGrid(painted, world, layout);
        EXPECT_EQ(painted, PaintedCellByCell(size, world, Marker, layout)) << name;
        // The list's part is left to the list.
        if (r.list) {
            EXPECT_EQ(painted.pixel(r.pixelsWide - 1, 0), Marker) << name;
        }
    }
}

// Each row: where the own square stands, in tiling and in square cells; the whole frame
// shows (a white line on all four sides, the ring inside it) within the grid's area,
// also in the first and last column and row.
TEST(PaintOwnFrameTest, TheWholeFrameShowsInEveryColumnAndRow)
{
    const struct {
        int pixelsWide, pixelsHigh, width, height, x, y;
        bool square, list;
    } rows[] = {
        {343, 438, 20, 20, 19, 5, false, false},      {343, 438, 20, 20, 0, 0, false, false},
        {343, 438, 20, 20, 19, 19, false, false},     {343, 438, 20, 20, 7, 19, false, false},
        {343, 438, 20, 20, 10, 10, false, false},     {26, 23, 23, 23, 22, 22, false, false},
        {463, 438, 20, 20, 19, 3, false, true},       {343, 438, 20, 20, 19, 19, true, false},
        {343, 438, 1000, 1000, 999, 0, false, false},
    };
    const QRgb darkBlue = 0xFF000080;
    for (const auto& r : rows) {
        const std::string name = std::to_string(r.width) + "x" + std::to_string(r.height) + " on "
                                 + std::to_string(r.pixelsWide) + "x" + std::to_string(r.pixelsHigh) + " cell "
                                 + std::to_string(r.x) + "," + std::to_string(r.y) + (r.square ? " square" : "");
        TGameData world;
        world.NewArea(r.width, r.height);
        world.ApplyList(TGameDataChangeList("tn1|user1\r\ntp1|8388608\r\nth1|1|x" + std::to_string(r.x)
                                            + "\r\nth1|1|y" + std::to_string(r.y) + "\r\n"));
        world.Place(r.x, r.y, 1);
        const QSize size(r.pixelsWide, r.pixelsHigh);
        const client::TGridLayout layout = client::GridLayout(size, r.width, r.height, r.square, r.list);
        QImage image(size, QImage::Format_RGB32);
        image.fill(Marker);
        client::PaintGrid(image, world, layout);
        client::PaintOwnFrame(image, world, 1, layout);

        // The frame: the cell grown by the white line, cut to the area; a frame grown to
        // the least size is moved into it instead.
        const TCellBounds cell = layout.Cell(r.x, r.y);
        QRect square(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1);
        QRect outer = square.adjusted(-1, -1, 1, 1) & layout.Area;
        if (square.width() < client::OwnFrameMinPx) {
            const int side = client::OwnFrameMinPx + 2;
            outer = QRect(std::clamp((cell.X1 + cell.X2) / 2 - side / 2, 0, layout.Area.right() + 1 - side),
                          std::clamp((cell.Y1 + cell.Y2) / 2 - side / 2, 0, layout.Area.bottom() + 1 - side), side,
                          side);
        }
        ASSERT_GE(outer.width(), client::OwnFrameMinPx) << name;
        int wrong = 0;
        for (int i = 0; i < outer.width(); ++i)
            for (const int py : {outer.top(), outer.top() + 1, outer.top() + 2, outer.bottom() - 2,
                                 outer.bottom() - 1, outer.bottom()})
                wrong += image.pixel(outer.left() + i, py) != White;
        for (int i = 0; i < outer.height(); ++i)
            for (const int px : {outer.left(), outer.left() + 1, outer.left() + 2, outer.right() - 2,
                                 outer.right() - 1, outer.right()})
                wrong += image.pixel(px, outer.top() + i) != White;
        EXPECT_EQ(wrong, 0) << name;
        if (square.width() > 2 * client::OwnFrameLinePx + 2) {
            EXPECT_EQ(image.pixel(outer.center()), darkBlue) << name;
        }
        // Nothing of the frame beyond the line around the square.
        if (outer.right() + 1 < layout.Area.right()) {
            EXPECT_NE(image.pixel(outer.right() + 1, outer.center().y()), White) << name;
        }
    }
}

TEST_F(OutputDeviceTest, TheOwnSquareCarriesAFrameThatContrastsWithIt)
{
    form.MainInterface->UserID = 7;
    // User 7 is area type 2 at (1, 0), dark blue; user 3 is light yellow at (2, 1).
    Receive("an3|2\r\ntn1|user3\r\ntp1|65535\r\nth1|1|x2\r\nth1|1|y1\r\ntn2|user7\r\ntp2|8388608\r\nth2|1|x1\r\n"
            "th2|1|y0\r\nap2|1|1\r\nap1|0|2\r\n");
    form.OutputDevice->Repaint();
    const TCellBounds own = CellBounds(343, 438, 3, 2, 1, 0);
    const QRgb darkBlue = 0xFF000080;
    EXPECT_EQ(form.ClientImage.pixel(own.X1, own.Y1), White);
    EXPECT_EQ(form.ClientImage.pixel(own.X2 - 1, own.Y2 - 1), White);
    EXPECT_EQ(form.ClientImage.pixel(own.X1 + client::OwnFrameLinePx - 1, (own.Y1 + own.Y2) / 2), White);
    EXPECT_EQ(form.ClientImage.pixel(own.X1 + client::OwnFrameLinePx, (own.Y1 + own.Y2) / 2), darkBlue);
    EXPECT_EQ(PixelOfCell(1, 0), darkBlue);
    // A white line around it, on the neighbours' pixels.
    EXPECT_EQ(form.ClientImage.pixel(own.X1 - 1, (own.Y1 + own.Y2) / 2), White);
    EXPECT_EQ(form.ClientImage.pixel(own.X2, own.Y2), White);
    EXPECT_EQ(form.ClientImage.pixel(own.X2 + 1, own.Y2 + 1), 0xFFFFFF00);
    // Another user's square has no frame.
    const TCellBounds other = CellBounds(343, 438, 3, 2, 2, 1);
    EXPECT_EQ(form.ClientImage.pixel(other.X2 - 1, other.Y2 - 1), 0xFFFFFF00);

    // On a light square the frame is black; on a grid of cells smaller than a pixel it
    // still shows, at least OwnFrameMinPx wide.
    form.MainInterface->UserID = 3;
    Receive("an1000|1000\r\nth1|1|x500\r\nth1|1|y500\r\nap500|500|1\r\n");
    form.OutputDevice->Repaint();
    const TCellBounds tiny = CellBounds(343, 438, 1000, 1000, 500, 500);
    const QPoint centre((tiny.X1 + tiny.X2) / 2, (tiny.Y1 + tiny.Y2) / 2);
    int black = 0;
    int white = 0;
    for (int dx = -client::OwnFrameMinPx; dx <= client::OwnFrameMinPx; ++dx) {
        black += form.ClientImage.pixel(centre.x() + dx, centre.y() - client::OwnFrameMinPx / 2) == Black;
        white += form.ClientImage.pixel(centre.x() + dx, centre.y() - client::OwnFrameMinPx / 2 - 1) == White;
    }
    EXPECT_GE(black, client::OwnFrameMinPx - 1);
    EXPECT_GE(white, client::OwnFrameMinPx + 1);
}

TEST_F(OutputDeviceTest, NoFrameWithoutAPlaceForTheUser)
{
    for (const std::string records : {"an2|2\r\ntn1|user9\r\ntp1|255\r\nap0|0|1\r\n", // no x and y headers
                                      "th1|1|x5\r\nth1|1|y0\r\n",                     // outside the grid
                                      "th1|1|x1\r\nth1|1|y0x\r\n"}) {                 // not a number
        form.MainInterface->UserID = 9;
        Receive(records);
        form.OutputDevice->Repaint();
        for (const QPoint at : {QPoint(0, 0), QPoint(171, 0), QPoint(342, 218), QPoint(171, 218)})
            EXPECT_NE(form.ClientImage.pixel(at), White) << records;
    }
}

namespace {

// A world of users, each "nickname@x,y" at its cell in colour 0x0000C0 + index; user 1
// first.
std::string NamedUsers(const std::vector<std::string>& users)
{
    std::string records;
    for (size_t i = 0; i < users.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        const size_t at = users[i].find('@');
        const size_t comma = users[i].find(',');
        const std::string x = users[i].substr(at + 1, comma - at - 1);
        const std::string y = users[i].substr(comma + 1);
        records += "tn" + id + "|user" + id + "\r\nth" + id + "|1|x" + x + "\r\nth" + id + "|1|y" + y + "\r\nth"
                   + id + "|8|nickname" + users[i].substr(0, at) + "\r\ntp" + id + "|"
                   + std::to_string(0xC00000 + i) + "\r\nap" + x + "|" + y + "|" + id + "\r\n";
    }
    return records;
}

// The pixels of the rectangle (within the image) for which the test holds.
int CountPixels(const QImage& image, const QRect& rect, const std::function<bool(QRgb)>& test)
{
    int count = 0;
    const QRect inside = rect & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += test(image.pixel(x, y));
    return count;
}

bool Light(QRgb pixel)
{
    return qGray(pixel) > 128;
}

bool Dark(QRgb pixel)
{
    return qGray(pixel) < 60;
}

// A world painted as a tick paints it, with names and the list, at 463 x 438 (the
// window grown by the list).
struct TNamedWorld {
    explicit TNamedWorld(const std::vector<std::string>& users, int32_t userID = 1, bool square = false)
    {
        world.NewArea(20, 20);
        world.ApplyList(TGameDataChangeList(NamedUsers(users)));
        players = client::Players(world, userID);
        layout = client::GridLayout(image.size(), 20, 20, square, !players.empty());
        image.fill(Marker);
        client::PaintGrid(image, world, layout);
        client::PaintOwnFrame(image, world, userID, layout);
        client::TNameTexts labels, rows;
        client::PaintNames(image, world, players, layout, labels);
        client::PaintPlayerList(image, players, layout, rows);
    }

    // Where a name below the square of cell (x, y) would stand.
    QRect BelowCell(int32_t x, int32_t y) const
    {
        const TCellBounds cell = layout.Cell(x, y);
        const int centre = (cell.X1 + cell.X2) / 2;
        return QRect(centre - 20, cell.Y2 + 1, 40, client::NameFontPx + 2);
    }

    QRgb Swatch(int row) const
    {
        return image.pixel(layout.List.left() + 3 + client::PlayerListSwatchPx / 2,
                           row * client::PlayerListRowPx + client::PlayerListRowPx / 2);
    }

    TGameData world;
    std::vector<client::TPlayer> players;
    client::TGridLayout layout;
    QImage image = QImage(463, 438, QImage::Format_RGB32);
};

} // namespace

TEST(PlayersTest, TheOwnFirstThenTheOthersInRegistryOrderAndOnlyWithNames)
{
    TGameData world;
    world.NewArea(20, 20);
    world.ApplyList(TGameDataChangeList(NamedUsers({"Ann@1,1", "Bob@2,2", "Cy@30,2"})));
    std::vector<client::TPlayer> players = client::Players(world, 2);
    ASSERT_EQ(players.size(), 3u);
    EXPECT_EQ(players[0].Nickname, "Bob");
    EXPECT_TRUE(players[0].Own);
    EXPECT_EQ(players[1].Nickname, "Ann");
    EXPECT_EQ(std::pair(players[1].X, players[1].Y), std::pair(1, 1));
    EXPECT_EQ(players[2].Nickname, "Cy");
    EXPECT_EQ(std::pair(players[2].X, players[2].Y), std::pair(-1, -1)); // outside the grid
    EXPECT_FALSE(players[1].Own || players[2].Own);

    // Without the header the world has no players to name: painted as without names.
    TGameData unnamed;
    unnamed.NewArea(20, 20);
    unnamed.ApplyList(TGameDataChangeList("tn1|user1\r\ntp1|255\r\nth1|1|x1\r\nth1|1|y1\r\nap1|1|1\r\n"));
    EXPECT_TRUE(client::Players(unnamed, 1).empty());
    EXPECT_TRUE(client::GridLayout(QSize(343, 438), 20, 20, false, false).List.isEmpty());
}

TEST(PaintNamesTest, NamesStandByTheirSquaresWhereThereIsRoomAndTheOwnAlways)
{
    // Ann (the own) and Bob with room around them; Eve in the middle of a crowd.
    std::vector<std::string> users = {"Ann@5,5", "Bob@10,3", "Eve@15,15"};
    for (const auto& [x, y] : {std::pair(14, 14), std::pair(15, 14), std::pair(16, 14), std::pair(14, 15),
                               std::pair(16, 15), std::pair(14, 16), std::pair(15, 16), std::pair(16, 16)})
        users.push_back("n" + std::to_string(x) + "_" + std::to_string(y) + "@" + std::to_string(x) + ","
                        + std::to_string(y));
    for (const bool square : {false, true}) {
        const TNamedWorld named(users, 1, square);
        const QImage& image = named.image;
        // The own name: black text on a white box below the square.
        const QRect ann = named.BelowCell(5, 5);
        EXPECT_GT(CountPixels(image, ann, [](QRgb p) { return p == White; }), 40) << square;
        EXPECT_GT(CountPixels(image, ann, Dark), 5) << square;
        // Another name: white text on a black box.
        const QRect bob = named.BelowCell(10, 3);
        EXPECT_GT(CountPixels(image, bob, Light), 5) << square;
        EXPECT_GT(CountPixels(image, bob, [](QRgb p) { return p == Black; }), 40) << square;
        // No name covers another player's square: every cell of the crowd shows its
        // colour whole (Eve's name has no room, and is left out).
        for (int i = 2; i < int(users.size()); ++i) {
            const client::TPlayer& player = named.players[size_t(i)];
            const TCellBounds cell = named.layout.Cell(player.X, player.Y);
            const QRgb colour = client::PictureColour(player.Type->Picture()).rgb();
            EXPECT_EQ(CountPixels(image, QRect(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1),
                                  [&](QRgb p) { return p != colour; }),
                      0)
                << player.Nickname << (square ? " square" : "");
        }
    }

    // The own name is drawn even where it has no room.
    const TNamedWorld crowded(users, 3); // Eve is the own
    const TCellBounds eve = crowded.layout.Cell(15, 15);
    const QRect around(eve.X1 - 60, eve.Y1 - 20, eve.X2 - eve.X1 + 120, eve.Y2 - eve.Y1 + 40);
    EXPECT_GT(CountPixels(crowded.image, around, [](QRgb p) { return p == White; }), 80);
}

// Each row: a window too small for the names; they keep to the grid's area (the list's
// part is untouched until the list is painted) and the list to its own.
TEST(PaintNamesTest, SmallWindowsKeepNamesAndListInTheirParts)
{
    TGameData world;
    world.NewArea(20, 20);
    world.ApplyList(TGameDataChangeList(NamedUsers({"Annabelle-Marie@19,19", "Bob@0,0", "Cy@10,10"})));
    const std::vector<client::TPlayer> players = client::Players(world, 1);
    for (const QSize size : {QSize(30, 30), QSize(6, 400), QSize(400, 6), QSize(3, 3), QSize(1, 1)}) {
        for (const bool square : {false, true}) {
            const client::TGridLayout layout = client::GridLayout(size, 20, 20, square, true);
            QImage image(size, QImage::Format_RGB32);
            image.fill(Marker);
            client::TNameTexts labels, rows;
            client::PaintGrid(image, world, layout);
            client::PaintOwnFrame(image, world, 1, layout);
            client::PaintNames(image, world, players, layout, labels);
            EXPECT_EQ(CountPixels(image, layout.List, [](QRgb p) { return p != Marker; }), 0)
                << size.width() << "x" << size.height() << (square ? " square" : "");
            client::PaintPlayerList(image, players, layout, rows);
            EXPECT_EQ(CountPixels(image, layout.List, [](QRgb p) { return p == Marker; }), 0)
                << size.width() << "x" << size.height() << (square ? " square" : "");
        }
    }
}

TEST(PaintPlayerListTest, TheOwnFirstThenTheOthersByNameAndTheRestCounted)
{
    const TNamedWorld named({"Ann@5,5", "eve@1,1", "Bob@2,2", "cy@3,3"}, 1);
    EXPECT_EQ(named.layout.List, QRect(343, 0, client::PlayerListWidthPx, 438));
    EXPECT_EQ(named.layout.Area, QRect(0, 0, 343, 438));
    // The heading, then Ann (own), Bob, cy, eve: case does not count.
    EXPECT_GT(CountPixels(named.image, QRect(343, 0, 120, client::PlayerListRowPx), Light), 5);
    const auto colour = [](int index) { return 0xFF000000 | QRgb(index) << 16 | 0xC0; }; // tp = 0xC00000 + index
    EXPECT_EQ(named.Swatch(1), colour(0));
    EXPECT_EQ(named.Swatch(2), colour(2));
    EXPECT_EQ(named.Swatch(3), colour(3));
    EXPECT_EQ(named.Swatch(4), colour(1));
    EXPECT_EQ(named.Swatch(5), client::PlayerListColour);
    // The own row is marked by a white ring around its swatch.
    EXPECT_EQ(named.image.pixel(named.layout.List.left() + 2, client::PlayerListRowPx + 5), White);
    EXPECT_NE(named.image.pixel(named.layout.List.left() + 2, 2 * client::PlayerListRowPx + 5), White);

    // More players than rows: the last row counts the rest instead of a player.
    std::vector<std::string> many;
    for (int i = 0; i < 60; ++i)
        many.push_back("p" + std::to_string(100 + i) + "@" + std::to_string(i % 20) + ","
                       + std::to_string(i / 20));
    const TNamedWorld crowded(many, 1);
    const int rows = 438 / client::PlayerListRowPx - 1;
    EXPECT_EQ(crowded.Swatch(rows - 1), colour(rows - 2)); // p100 own, then p101 ... in order
    EXPECT_EQ(crowded.Swatch(rows), client::PlayerListColour);
    EXPECT_GT(CountPixels(crowded.image, QRect(343, rows * client::PlayerListRowPx, 120, client::PlayerListRowPx),
                          Light),
              5);
}

TEST_F(OutputDeviceTest, TheFirstNamesGrowTheWindowByTheListOnce)
{
    form.MainInterface->UserID = 1;
    Receive("an20|20\r\n" + NamedUsers({"Ann@5,5", "Bob@10,3"}));
    const int width = form.width();
    form.OutputDevice->Repaint();
    ASSERT_TRUE(WaitUntil([&] { return form.ClientImage.width() == 343 + client::PlayerListWidthPx; }));
    EXPECT_EQ(form.width(), width + client::PlayerListWidthPx);
    form.OutputDevice->Repaint();
    EXPECT_EQ(form.ClientImage.size(), QSize(343 + client::PlayerListWidthPx, 438));
    // The grid keeps its room; the list stands beside it.
    EXPECT_EQ(PixelOfCell(5, 5), 0xFF0000C0);
    EXPECT_EQ(form.ClientImage.pixel(343 + 60, 437), client::PlayerListColour);
    form.MainInterface->UserID = 0;
}

TEST(SquareCellsSettingTest, ZeroOrOneWhereTheFileExists)
{
    ScratchProgramDir folder;
    EXPECT_FALSE(client::SquareCellsSetting());
    EXPECT_FALSE(FileExists(ProgramDir + "squarecells")); // not written
    for (const auto& [value, expected] : {std::pair("1", true), std::pair("0", false), std::pair(" 1", true)}) {
        WriteSetting(ProgramDir + "squarecells", value);
        EXPECT_EQ(client::SquareCellsSetting(), expected) << value;
    }
    WriteSetting(ProgramDir + "squarecells", "2");
    EXPECT_THROW(client::SquareCellsSetting(), std::runtime_error);
    WriteSetting(ProgramDir + "squarecells", "yes");
    EXPECT_THROW(client::SquareCellsSetting(), EConvertError);
}
