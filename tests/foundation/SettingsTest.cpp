/*
 * Checks settings that are stored as one text file each, whose first line is the value. Reading a
 * missing file creates it with the default; the integer and cached readers are tested on the same
 * kind of file, so a change made by WriteSetting or by replacing the file must show through them.
 * Tests that write settings work in a ScratchProgramDir, which has to exist before ProgramDir is
 * used to build a path. The constants tests cover the program folder and the conversion of the
 * proxy port.
 */
#include "Application.h"
#include "TestSupport.h"
#include "uConsts.h"
#include "uFileIO.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

TEST(Settings, MissingFileIsCreatedWithTheDefault)
{
    ScratchProgramDir dir;
    EXPECT_EQ(ReadSetting(ProgramDir + "serverport", "666"), "666");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "serverport"), "666\r\n");
    // An empty default still creates the file, holding just a line ending.
    EXPECT_EQ(ReadSetting(ProgramDir + "proxyserver", ""), "");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "proxyserver"), "\r\n");
}

TEST(Settings, ExistingFilesGiveTheirFirstLine)
{
    ScratchProgramDir dir;
    // CR, LF or both end the first line, and blanks around the value belong to it. An empty file
    // counts as existing, so it gives an empty value and not the default.
    const struct {
        const char* name;
        const char* content;
        const char* value;
    } cases[] = {
        {"empty", "", ""},           {"multi", "first\r\nsecond\r\n", "first"},
        {"lf", "a\nb", "a"},         {"cr", "a\rb", "a"},
        {"noeol", "value", "value"}, {"blanks", "  x  \r\n", "  x  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(ProgramDir + c.name, c.content);
        EXPECT_EQ(ReadSetting(ProgramDir + c.name, "default"), c.value);
        EXPECT_EQ(ReadFileBytes(ProgramDir + c.name), c.content); // never rewritten
    }
}

TEST(Settings, WriteThenReadGivesTheFirstLineOfTheValue)
{
    ScratchProgramDir dir;
    WriteSetting(ProgramDir + "nickname", "Ann");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "nickname"), "Ann\r\n");
    EXPECT_EQ(ReadSetting(ProgramDir + "nickname", "NoBody"), "Ann");
    // The line break is written as it is, so the value read back is shorter than the one written.
    WriteSetting(ProgramDir + "nickname", "two\r\nlines");
    EXPECT_EQ(ReadSetting(ProgramDir + "nickname", "NoBody"), "two");
}

TEST(Settings, IntegerSettingsNameTheFileWhenTheyAreNotIntegers)
{
    ScratchProgramDir dir;
    EXPECT_EQ(ReadIntegerSetting(ProgramDir + "areawidth", "20"), 20);
    WriteSetting(ProgramDir + "areawidth", " -7");
    EXPECT_EQ(ReadIntegerSetting(ProgramDir + "areawidth", "20"), -7);
    // The empty value fails as well: the default 20 stands in for a missing file, not for a blank
    // one. The last value is all digits but exceeds 32 bits.
    for (const char* bad : {"", "abc", "12x", "99999999999"}) {
        SCOPED_TRACE(bad);
        WriteSetting(ProgramDir + "areawidth", bad);
        try {
            ReadIntegerSetting(ProgramDir + "areawidth", "20");
            // Reached only if the call returned without raising.
            ADD_FAILURE();
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), ProgramDir + "areawidth: '" + bad + "' is not a valid integer value");
        }
    }
}

TEST(Settings, FileErrorsRaiseInOutError)
{
    ScratchProgramDir dir;
    // The folder "missing" does not exist, so the default cannot be written there either.
    EXPECT_THROW(ReadSetting(ProgramDir + "missing/sub", "x"), EInOutError);
    EXPECT_THROW(WriteSetting(ProgramDir + "missing/sub", "x"), EInOutError);
}

TEST(Constants, ProgramDirIsTheExecutablesFolderWithASlash)
{
    // The slash stays on the result, so a file name can be appended directly.
    EXPECT_EQ(DirectoryOf("/a/b/x"), "/a/b/");
    EXPECT_EQ(DirectoryOf("/x"), "/");
    EXPECT_EQ(CRLF, "\r\n");
    // The test main ran InitConstants, which created the proxy settings beside the binary
    // (test processes share that folder, so only their presence is checked).
    const std::string exeDir = DirectoryOf(platform::ExecutablePath());
    EXPECT_TRUE(FileExists(exeDir + "proxyport"));
    EXPECT_TRUE(FileExists(exeDir + "proxyserver"));
}

TEST(Constants, ProxyPortIsTruncatedAndNeverFails)
{
    // The fraction is cut, not rounded: 80.9 gives 80. Text that is no number gives 0, and a value
    // beyond the range stops at INT32_MAX.
    const struct {
        const char* text;
        int32_t port;
    } cases[] = {{"81.7", 81}, {"80.9", 80}, {"abc", 0}, {"", 0}, {"3128", 3128}, {"-5", -5}, {"1e12", INT32_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProxyPortFromText(c.text), c.port);
    }
}

TEST(Settings, ACachedSettingFollowsEveryChangeOfItsFile)
{
    ScratchProgramDir dir;
    const std::string file = ProgramDir + "serverpath";
    TCachedSetting setting(file, "/");
    EXPECT_EQ(setting.Value(), "/");
    EXPECT_EQ(ReadFileBytes(file), "/\r\n");
    EXPECT_EQ(setting.Value(), "/");
    // The cases run in order on one file. "/game/" and "/play/" are both six bytes and are written
    // right after each other, so the size alone cannot reveal the change; the rename puts a
    // different file under the same name.
    const struct {
        const char* name;
        std::function<void()> change;
        const char* value;
    } cases[] = {
        {"another value", [&] { WriteSetting(file, "/game/"); }, "/game/"},
        {"same size at once", [&] { WriteSetting(file, "/play/"); }, "/play/"},
        {"another file moved in",
         [&] {
             WriteSetting(file + ".new", "/next/");
             ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
         },
         "/next/"},
        {"removed: created again", [&] { ASSERT_EQ(std::remove(file.c_str()), 0); }, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(setting.Value(), c.value);
        // The second call must give the same value from an unchanged file.
        EXPECT_EQ(setting.Value(), c.value);
    }
}
