// The output device: the cell bounds as a table, picture colours, and what a tick paints
// into the main window's client area (offscreen).
#include "TestSupport.h"

#include "Convert.h"
#include "uConsts.h"
#include "uFileIO.h"
#include "uForm.h"
#include "uOutputDevice.h"

#include <QPixmap>

#include <gtest/gtest.h>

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
