// The server's main window: a logged line reaches its LogList as the log file has it,
// escaped once.
#include "TestSupport.h"
#include "uConsts.h"
#include "uForm.h"

#include <QPlainTextEdit>
#include <gtest/gtest.h>

TEST(ServerForm, ALoggedLineShowsInTheWindowAsInTheFileWithEachControlByteEscapedOnce)
{
    ScratchProgramDir dir;
    server::TMainForm form;
    form.AddLogLine("(1) nickname Ann\x01\x1b[2J\\x41");
    const std::string escaped = "(1) nickname Ann\\x01\\x1b[2J\\x41";
    ASSERT_TRUE(WaitUntil([&] { return form.LogList->toPlainText().toStdString() == escaped; }))
        << form.LogList->toPlainText().toStdString();
    EXPECT_EQ(ReadFileBytes(ProgramDir + "log.txt"), escaped + "\r\n");
}
