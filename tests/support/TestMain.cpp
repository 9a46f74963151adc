// Entry of every test binary: a QApplication (offscreen without a display), the
// program constants with ProgramDir in a scratch folder, the Debug window and tmpForm.
#include "Application.h"
#include "uConsts.h"
#include "uFoundationWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const auto app = platform::CreateApplication(argc, argv);

    // Setting and log files of the tests go to a folder of their own.
    std::string dir = (std::filesystem::temp_directory_path() / "tavvik-tests-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    ProgramName = "Tavvik_Test";
    InitConstants();
    ProgramDir = dir + "/";

    int rc;
    {
        TFoundationWindows foundationWindows;
        foundationWindows.Create();
        rc = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
