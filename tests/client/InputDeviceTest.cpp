// The input device: default key files, key definitions as a table of cases, the menu's
// login and logout, and Qt keys as virtual-key codes.
#include "TestSupport.h"

#include "Convert.h"
#include "VirtualKeys.h"
#include "uConsts.h"
#include "uFileIO.h"
#include "uInputDevice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using client::TInputDevice;

namespace {

// What the sink received, one text per action ("Move 3", "Use", "Login Ann").
std::string Describe(const TAction& action)
{
    // Login and Move carry data that the tests check, so they are spelled out here; the other
    // actions have a name only.
    if (const auto* login = dynamic_cast<const TAction_Login*>(&action))
        return "Login " + login->Nickname;
    if (const auto* move = dynamic_cast<const TAction_Move*>(&action))
        return "Move " + std::to_string(move->Direction);
    return ActionToStr(&action);
}

// The device is tested without a window or a server: its sink writes each action into sent as
// text, and the tests compare that list and the captured log.
class InputDeviceTest : public ::testing::Test {
protected:
    // The sink holds a pointer to the fixture, so the device must not outlive the test. The action
    // is destroyed when the sink returns, hence the text.
    std::unique_ptr<TInputDevice> MakeDevice()
    {
        return std::make_unique<TInputDevice>(
            [this](std::unique_ptr<TAction> action) { sent.push_back(Describe(*action)); });
    }

    ScratchProgramDir folder;
    LogCapture log;
    std::vector<std::string> sent;
};

} // namespace

TEST_F(InputDeviceTest, AnEmptyFolderGetsTheSixDefaultKeysOnce)
{
    // The device is dropped at once: its constructor alone looks for key files and writes the
    // defaults.
    MakeDevice();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"no key definitions found, creating..."});
    const std::map<std::string, std::string> expected = {
        {"key13", "u\r\n"},  {"key32", "f\r\n"},  {"key37", "m2\r\n"},
        {"key38", "m0\r\n"}, {"key39", "m3\r\n"}, {"key40", "m1\r\n"},
    };
    // A directory is listed in no particular order; the map sorts the names so that the two sides
    // can be compared.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(ProgramDir))
        if (entry.path().filename() != "log.txt")
            files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
    EXPECT_EQ(files, expected);

    // A second start writes nothing, even with a file missing.
    std::filesystem::remove(ProgramDir + "key40");
    // A changed definition, to show that a second start does not overwrite files that exist
    // either.
    WriteFileBytes(ProgramDir + "key13", "f\r\n");
    MakeDevice();
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_FALSE(FileExists(ProgramDir + "key40"));
    EXPECT_EQ(ReadFileBytes(ProgramDir + "key13"), "f\r\n");
}

TEST_F(InputDeviceTest, AFolderWithOnlyKey65UsesItAndGetsNoDefaults)
{
    // One key file of whatever number is enough to keep the six defaults from being written.
    WriteFileBytes(ProgramDir + "key65", "F\r\n");
    const auto device = MakeDevice();
    EXPECT_FALSE(FileExists(ProgramDir + "key13"));
    device->KeyPressed(65);
    // Left would have been "m2" by default; without its file the press is logged as an error, and
    // nothing is sent or raised.
    device->KeyPressed(37);
    EXPECT_EQ(sent, std::vector<std::string>{"Fire"});
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR: key 37 not definied"});
}

// Each row: the content of key13, what a press of Enter sends, the line it logs.
struct KeyCase {
    // Also the suffix of the generated test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    const char* content;
    // An empty text means that nothing may be sent; in the same way an empty line means that
    // nothing may be logged.
    const char* action;
    const char* line;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeyDefinitionTest : public InputDeviceTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyDefinitionTest, APressSendsWhatTheDefinitionSays)
{
    const KeyCase& c = GetParam();
    // The file exists before the device is made, so no defaults are written and the log holds only
    // what the press adds.
    WriteFileBytes(ProgramDir + "key13", c.content);
    const auto device = MakeDevice();
    device->KeyPressed(13);
    EXPECT_EQ(sent, c.action[0] ? std::vector<std::string>{c.action} : std::vector<std::string>{});
    EXPECT_EQ(log.Lines(), c.line[0] ? std::vector<std::string>{c.line} : std::vector<std::string>{});
}

// Definitions are read from the first line, trimmed and in lower case: " M3 " sends "Move 3", and
// "X" is quoted as "x". A move takes its last character alone, so "m12" gives 2, not 12.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDefinitionTest,
    ::testing::Values(KeyCase{"Use", "u\r\n", "Use", ""}, KeyCase{"FireUpperCase", "F", "Fire", ""},
                      KeyCase{"MoveWithBlanksAndCapital", " M3 \r\n", "Move 3", ""},
                      KeyCase{"MoveTakesTheLastDigit", "m12\r\n", "Move 2", ""},
                      KeyCase{"MoveWithTabs", "\tm0\t\r\n", "Move 0", ""},
                      KeyCase{"OnlyTheFirstLineCounts", "u\r\nf\r\n", "Use", ""},
                      KeyCase{"AWord", "fire\r\n", "", "ERROR: bad definition of key 13: fire"},
                      KeyCase{"AnUpperCaseWord", "X\r\n", "", "ERROR: bad definition of key 13: x"},
                      KeyCase{"AnEmptyLine", "\r\nu\r\n", "", "ERROR: bad definition of key 13: "},
                      KeyCase{"AnEmptyFile", "", "", "ERROR: bad definition of key 13: "},
                      // Quoted to at most 64 bytes.
                      KeyCase{"ALongWord", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n",
                              "",
                              "ERROR: bad definition of key 13: "
                              "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputDeviceTest, AMoveWhoseLastCharacterIsNoDigitRaisesAndSendsNothing)
{
    const auto device = MakeDevice();
    // The last character must be a digit. In "m" that character is the letter itself, so a bare
    // "m" raises just as "mx" does. Unlike an unknown word, which is logged, this reaches the
    // caller as an exception.
    for (const std::string definition : {"mx", "m", "m-"}) {
        WriteSetting(ProgramDir + "key77", definition);
        EXPECT_THROW(device->KeyPressed(77), EConvertError) << definition;
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(InputDeviceTest, EveryPressReadsItsFileAnew)
{
    const auto device = MakeDevice();
    device->KeyPressed(32);
    // The same device sees the new content on the next press, so key files can be edited while the
    // client runs.
    WriteSetting(ProgramDir + "key32", "u");
    device->KeyPressed(32);
    device->KeyPressed(38);
    device->KeyPressed(40);
    EXPECT_EQ(sent, (std::vector<std::string>{"Fire", "Use", "Move 0", "Move 1"}));
}

TEST_F(InputDeviceTest, LoginAndLogoutGoToTheSink)
{
    const auto device = MakeDevice();
    // The device passes the nickname on with its blanks; trimming is not its task.
    device->Login(" Ann ");
    device->Logout();
    EXPECT_EQ(sent, (std::vector<std::string>{"Login  Ann ", "Logout"}));
    // Without a sink nothing happens.
    device->OnAction = nullptr;
    device->KeyPressed(13);
    device->Logout();
    // Still the two from before: the press and the logout were dropped without a crash.
    EXPECT_EQ(sent.size(), 2u);
}

TEST(VirtualKeyCodeTest, QtKeysBecomeTheVirtualKeyCodesOfTheKeyFiles)
{
    struct Row {
        int key;
        Qt::KeyboardModifiers modifiers;
        // 0 stands for a key that has no code here, such as F13 or VolumeUp.
        int32_t code;
    };
    // The modifiers decide between keys that Qt gives the same value: Minus is 189 on the main
    // block and 109 on the keypad. Return and keypad Enter, two keys in Qt, both become 13.
    const Row rows[] = {
        {Qt::Key_Return, Qt::NoModifier, 13},  {Qt::Key_Enter, Qt::KeypadModifier, 13},
        {Qt::Key_Space, Qt::NoModifier, 32},   {Qt::Key_Left, Qt::NoModifier, 37},
        {Qt::Key_Up, Qt::NoModifier, 38},      {Qt::Key_Right, Qt::NoModifier, 39},
        {Qt::Key_Down, Qt::NoModifier, 40},    {Qt::Key_Left, Qt::KeypadModifier, 37},
        {Qt::Key_0, Qt::NoModifier, 48},       {Qt::Key_9, Qt::NoModifier, 57},
        {Qt::Key_A, Qt::NoModifier, 65},       {Qt::Key_Z, Qt::ShiftModifier, 90},
        {Qt::Key_5, Qt::KeypadModifier, 101},  {Qt::Key_F1, Qt::NoModifier, 112},
        {Qt::Key_F12, Qt::NoModifier, 123},    {Qt::Key_Escape, Qt::NoModifier, 27},
        {Qt::Key_Tab, Qt::NoModifier, 9},      {Qt::Key_Backspace, Qt::NoModifier, 8},
        {Qt::Key_Delete, Qt::NoModifier, 46},  {Qt::Key_Shift, Qt::ShiftModifier, 16},
        {Qt::Key_Minus, Qt::NoModifier, 189},  {Qt::Key_Minus, Qt::KeypadModifier, 109},
        {Qt::Key_VolumeUp, Qt::NoModifier, 0}, {Qt::Key_F13, Qt::NoModifier, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::VirtualKeyCode(row.key, row.modifiers), row.code) << std::hex << row.key;
}
