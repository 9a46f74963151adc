/*
 * Drives the log end to end: a line goes to log.txt, to the text box of the Debug form and to an
 * echo that LogCapture reads, and the tests compare these outputs. The file already has its line
 * when Log returns, but the text box is filled through the Qt event loop, so checks of the window
 * wait and checks of the file do not. Debug is shared between tests, so those that count or
 * compare its text first run the pending events and then clear it, in that order. The last two
 * tests give TLogLines a widget of their own.
 */
#include "TestSupport.h"
#include "uConsts.h"
#include "Application.h"
#include "uDebugForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

// An empty text box still has one block, so a result of 1 means either no line or a single one.
int WindowLines()
{
    QCoreApplication::processEvents();
    return Debug->Text->blockCount();
}

} // namespace

TEST(Log, WindowKeepsTheLast1000LinesAndTheFileAll)
{
    ScratchProgramDir dir;
    QCoreApplication::processEvents(); // lines still queued from before
    Debug->Text->clear();
    for (int i = 1; i <= 1001; ++i)
        Log("line " + std::to_string(i));
    ASSERT_TRUE(WaitUntil([] { return Debug->Text->toPlainText().endsWith("line 1001"); }));
    EXPECT_EQ(WindowLines(), 1000);
    EXPECT_EQ(Debug->Text->document()->firstBlock().text().toStdString(), "line 2");
    const std::string file = ReadFileBytes(ProgramDir + "log.txt");
    EXPECT_EQ(file.substr(0, 8), "line 1\r\n");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1001);
}

TEST(Log, AppendsToAnExistingFileWithCRLF)
{
    ScratchProgramDir dir;
    WriteFileBytes(ProgramDir + "log.txt", "old\r\n");
    Log("new");
    // Log and a direct WriteLogFile share one file format: both append after the existing bytes
    // and end their line with CR LF.
    Debug->WriteLogFile("file only");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "log.txt"), "old\r\nnew\r\nfile only\r\n");
}

TEST(Log, AnUnwritableLogFileIsIgnored)
{
    ScratchProgramDir dir;
    // Root may write read-only files, so a folder stands in the file's place.
    std::filesystem::create_directory(ProgramDir + "log.txt");
    LogCapture capture;
    EXPECT_NO_THROW(Log("still shown"));
    EXPECT_TRUE(capture.Contains("still shown"));
    ASSERT_TRUE(WaitUntil([] { return Debug->Text->toPlainText().endsWith("still shown"); }));
}

TEST(Log, LinesFromManyThreadsKeepOneOrderInFileAndWindow)
{
    ScratchProgramDir dir;
    QCoreApplication::processEvents(); // lines still queued from before
    Debug->Text->clear();
    std::vector<std::thread> threads;
    // Each thread takes t by value, since the loop changes it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Log("t" + std::to_string(t) + " " + std::to_string(i));
        });
    // Joining blocks the main thread's event loop, so a Log that waited for the window would hang
    // here.
    for (auto& th : threads)
        th.join();
    // 4 threads of 200 lines give 800 blocks, below the limit of 1000, so nothing is trimmed and
    // the whole window can be compared with the file.
    ASSERT_TRUE(WaitUntil([] { return WindowLines() >= 800; }));
    std::string window = Debug->Text->toPlainText().toStdString();
    std::string file = ReadFileBytes(ProgramDir + "log.txt");
    std::erase(file, '\r');
    // The order between threads is left open; it only has to be the same in both. The text box has
    // no line break after its last block, hence the added one.
    EXPECT_EQ(window + "\n", file);
}

TEST(DebugWindow, RefusesToCloseAndFillsItselfWithItsTextBox)
{
    EXPECT_EQ(Debug->windowTitle().toStdString(), "Debug");
    Debug->show();
    // A close that the form refuses returns false and leaves it visible, so the test has to hide
    // it at the end.
    EXPECT_FALSE(Debug->close());
    EXPECT_TRUE(Debug->isVisible());
    Debug->resize(400, 300);
    QCoreApplication::processEvents();
    EXPECT_EQ(Debug->Text->size(), Debug->size());
    Debug->hide();
}

TEST(Log, ControlBytesAreEscapedInFileWindowAndEcho)
{
    struct Case {
        const char* name;
        std::string line;
        std::string logged;
    };
    // The explicit length 4 keeps the NUL, at which a plain literal would end. Backslashes are not
    // doubled, so text that is already escaped passes through unchanged.
    const std::vector<Case> cases = {
        {"CR LF", "\"Ann\r\n\"Bob\" (1) logged out", "\"Ann\\x0d\\x0a\"Bob\" (1) logged out"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"tab and escape", "\t\x1b[31m", "\\x09\\x1b[31m"},
        {"high bytes and backslashes stay, a C1 byte does not", "\xff\x80\\x41 Ann", "\xff\\x80\\x41 Ann"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchProgramDir dir;
        QCoreApplication::processEvents(); // lines still queued from before
        Debug->Text->clear();
        LogCapture capture;
        Log(c.line);
        EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.logged});
        EXPECT_EQ(ReadFileBytes(ProgramDir + "log.txt"), c.logged + "\r\n");
        // The second condition tells one line from none, as both give a count of 1.
        ASSERT_TRUE(WaitUntil([] { return WindowLines() == 1 && !Debug->Text->toPlainText().isEmpty(); }));
        EXPECT_EQ(Debug->Text->toPlainText(), platform::FromCp1252(c.logged));
    }
}

TEST(Log, EscapingKeepsTextAndHidesEveryControlAndDirectionOverride)
{
    struct Case {
        const char* name;
        std::string line;
        std::string escaped;
    };
    // A valid UTF-8 sequence is judged by its code point: C4 9F is a letter and stays, C2 9F is a
    // control and both its bytes are escaped. Bytes outside a valid sequence are judged singly,
    // and 80 to 9F are escaped: of F0 82 80 AE only 82 and 80 change.
    const std::vector<Case> cases = {
        {"plain ASCII", "Ann (1) moved (3)", "Ann (1) moved (3)"},
        {"C0 and DEL", std::string("a\0\x1f\x7f", 4), "a\\x00\\x1f\\x7f"},
        {"raw C1 bytes", "\x80\x9b[31m\x9f", "\\x80\\x9b[31m\\x9f"},
        {"Windows-1252 letters", "J\xfcrgen \xa0\xe9\xff", "J\xfcrgen \xa0\xe9\xff"},
        {"UTF-8 letters, continuation bytes in the C1 range", "J\xc3\xbcrgen \xc4\x9f \xe2\x82\xac",
         "J\xc3\xbcrgen \xc4\x9f \xe2\x82\xac"},
        {"U+0080 and U+009F (C2 80, C2 9F)",
         "a\xc2\x80"
         "b\xc2\x9f",
         "a\\xc2\\x80b\\xc2\\x9f"},
        {"U+00A0 stays", "\xc2\xa0", "\xc2\xa0"},
        {"U+202A to U+202E", "\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        {"U+2029 and U+202F stay", "\xe2\x80\xa9\xe2\x80\xaf", "\xe2\x80\xa9\xe2\x80\xaf"},
        {"U+2066 to U+2069", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"U+2065 and U+206A stay", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
        {"four-byte sequence stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"cut sequence: its C1 byte alone", "\xe2\x80", "\xe2\\x80"},
        {"overlong U+001B (C0 9B)", "\xc0\x9b", "\xc0\\x9b"},
        {"overlong U+202E (F0 82 80 AE)", "\xf0\x82\x80\xae", "\xf0\\x82\\x80\xae"},
        {"surrogate (ED A0 80)", "\xed\xa0\x80", "\xed\xa0\\x80"},
        {"lead byte before a C1 control", "\xc3\xc2\x9b", "\xc3\\xc2\\x9b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapedLogLine(c.line), c.escaped);
        EXPECT_EQ(EscapedLogLine(c.escaped), c.escaped); // escaping twice changes nothing
    }
}

TEST(Log, AMovedOrRemovedLogFileIsStartedAnew)
{
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "moved");
        ScratchProgramDir dir;
        const std::string file = ProgramDir + "log.txt";
        Log("before");
        if (removed)
            std::filesystem::remove(file);
        else
            std::filesystem::rename(file, file + ".1");
        // Noticed within TDebug::RotationCheckMs: lines until then still reach the old file.
        int written = 0;
        // Each turn logs first and then looks, so the line that made the file reappear is the only
        // one in it. With written at 3, the old file holds "before", "after 1" and "after 2",
        // which is again 3 lines.
        ASSERT_TRUE(WaitUntil([&] {
            Log("after " + std::to_string(++written));
            return std::filesystem::exists(file);
        }));
        EXPECT_EQ(ReadFileBytes(file), "after " + std::to_string(written) + "\r\n");
        if (!removed) {
            const std::string old = ReadFileBytes(file + ".1");
            EXPECT_EQ(old.substr(0, 8), "before\r\n");
            EXPECT_EQ(std::count(old.begin(), old.end(), '\n'), written);
        }
    }
}

TEST(LogLines, WithoutPaintingTheWidgetStaysEmptyAndTheLastLinesAreKept)
{
    QPlainTextEdit widget;
    TLogLines lines(&widget, 3);
    lines.SetPainting(false);
    for (int i = 1; i <= 4; ++i)
        lines.Add("line " + std::to_string(i));
    lines.Add("line 5" + std::string(TLogLines::MaxLineBytes, 'x'));
    // Two show intervals give a wrongly painted batch time to appear.
    ProcessEventsFor(std::chrono::milliseconds(2 * TLogLines::ShowIntervalMs));
    EXPECT_TRUE(widget.toPlainText().isEmpty());
    const std::string cut = "line 5" + std::string(TLogLines::MaxLineBytes - 6, 'x') + "...";
    EXPECT_EQ(lines.Kept(), (std::vector<std::string>{"line 3", "line 4", cut}));
}

TEST(LogLines, PaintedLinesArriveInBatchesOfAtMostTheMaximum)
{
    QPlainTextEdit widget;
    widget.setMaximumBlockCount(3);
    TLogLines lines(&widget, 3);
    // All five are added before the event loop runs, yet only the last three reach the widget.
    // Painted lines are not held for Kept.
    for (int i = 1; i <= 5; ++i)
        lines.Add("line " + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return widget.toPlainText().endsWith("line 5"); }));
    EXPECT_EQ(widget.toPlainText().toStdString(), "line 3\nline 4\nline 5");
    EXPECT_TRUE(lines.Kept().empty());
}
