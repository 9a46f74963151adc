// Entry of every test binary: a QApplication (offscreen without a display), the
// program constants with ProgramDir in a scratch folder, the Debug window and tmpForm.
#include "Application.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uTempForm.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <signal.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, SIG_IGN);
    platform::SelectHeadlessPlatform();
    QApplication app(argc, argv);

    // Setting and log files of the tests go to a folder of their own.
    std::string dir = (std::filesystem::temp_directory_path() / "tavvik-tests-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    ProgramName = "Tavvik_Test";
    ProgramVersion = "0.1";
    InitConstants();
    ProgramDir = dir + "/";

    Debug = new TDebug;
    tmpForm = new TtmpForm;
    const int rc = RUN_ALL_TESTS();
    delete tmpForm;
    delete Debug;
    Debug = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
