#include "TestSupport.h"
#include "uConsts.h"
#include "uDebugForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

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
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Log("t" + std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(WaitUntil([] { return WindowLines() >= 800; }));
    std::string window = Debug->Text->toPlainText().toStdString();
    std::string file = ReadFileBytes(ProgramDir + "log.txt");
    std::erase(file, '\r');
    EXPECT_EQ(window + "\n", file);
}

TEST(DebugWindow, RefusesToCloseAndFillsItselfWithItsTextBox)
{
    EXPECT_EQ(Debug->windowTitle().toStdString(), "Debug");
    Debug->show();
    EXPECT_FALSE(Debug->close());
    EXPECT_TRUE(Debug->isVisible());
    Debug->resize(400, 300);
    QCoreApplication::processEvents();
    EXPECT_EQ(Debug->Text->size(), Debug->size());
    Debug->hide();
}
