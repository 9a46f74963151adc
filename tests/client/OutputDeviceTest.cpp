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
    EXPECT_EQ(PixelOfCell(1, 0), Black);  // empty
    EXPECT_EQ(PixelOfCell(2, 0), Black);  // an ID no area type has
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
    form.OutputDevice->Repaint();  // logged out, 0 x 0 world
    form.MainInterface->UserID = 1;
    form.OutputDevice->Repaint();  // logged in, 0 x 0 world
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
QImage PaintedCellByCell(QSize size, const TGameData& world, QRgb background)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(background);
    QPainter canvas(&image);
    for (int32_t x = 0; x < world.Width(); ++x)
        for (int32_t y = 0; y < world.Height(); ++y) {
            const TAreaType* areaType = world.TypeAtCell(x, y);
            const QColor colour = areaType ? client::PictureColour(areaType->Picture()) : QColor(Qt::black);
            const TCellBounds cell = CellBounds(size.width(), size.height(), world.Width(), world.Height(), x, y);
            canvas.fillRect(QRect(cell.X1, cell.Y1, cell.X2 - cell.X1, cell.Y2 - cell.Y1), colour);
        }
    return image;
}

} // namespace

// Each row: a world and an image size; the image painted at once equals the cells
// painted one by one, pixel for pixel, edges and left-out pixels included.
TEST(PaintGridTest, GivesTheColoursAndBoundsOfPaintingEveryCell)
{
    const struct {
        int width, height, pixelsWide, pixelsHigh;
    } rows[] = {
        {3, 2, 343, 438}, {20, 20, 343, 438}, {23, 23, 26, 23}, {200, 200, 343, 438}, {343, 438, 343, 438},
        {344, 439, 343, 438}, {1000, 7, 343, 438}, {6, 6, 3, 3}, {1, 1, 5, 5}, {4096, 3, 343, 438},
    };
    std::mt19937 random(7);
    for (const auto& r : rows) {
        TGameData world;
        world.NewArea(r.width, r.height);
        std::string records;
        for (int id = 1; id <= 5; ++id)
            records += "tn" + std::to_string(id) + "|user" + std::to_string(id) + "\r\ntp" + std::to_string(id) + "|"
                       + std::to_string(random() & 0xFFFFFF) + "\r\n";
        world.ApplyList(TGameDataChangeList(records));
        for (int32_t x = 0; x < r.width; ++x)
            for (int32_t y = 0; y < r.height; ++y)
                world.Place(x, y, int32_t(random() % 7));  // 0 and 6: no area type, black
        const QSize size(r.pixelsWide, r.pixelsHigh);
        QImage painted(size, QImage::Format_RGB32);
        painted.fill(Marker);
        client::PaintGrid(painted, world);
        EXPECT_EQ(painted, PaintedCellByCell(size, world, Marker))
            << r.width << "x" << r.height << " on " << r.pixelsWide << "x" << r.pixelsHigh;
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
    for (const std::string records : {"an2|2\r\ntn1|user9\r\ntp1|255\r\nap0|0|1\r\n",  // no x and y headers
                                      "th1|1|x5\r\nth1|1|y0\r\n",                      // outside the grid
                                      "th1|1|x1\r\nth1|1|y0x\r\n"}) {                  // not a number
        form.MainInterface->UserID = 9;
        Receive(records);
        form.OutputDevice->Repaint();
        for (const QPoint at : {QPoint(0, 0), QPoint(171, 0), QPoint(342, 218), QPoint(171, 218)})
            EXPECT_NE(form.ClientImage.pixel(at), White) << records;
    }
}
