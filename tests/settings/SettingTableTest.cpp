// Each program's table of settings against the README's settings table: the same keys
// per program, the same defaults, each meaning as the README begins it, and each range
// the table checks stated where the README states one. Then the table's own reading: a
// refusal names the value and the bounds, and a setting read only where its file exists
// leaves no file behind.
#include "TestSupport.h"
#include "uClientSettings.h"
#include "uFileIO.h"
#include "uServerSettings.h"
#include "uSettingTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TReadmeRow {
    std::string Program;                // "server", "client" or "both"
    std::optional<std::string> Default; // none: "none", or a family's description
    std::string Meaning;                // without the markdown's backticks and escapes
    bool Family = false;
};

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a table row, split at every "|" that is not escaped as "\|".
std::vector<std::string> Cells(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|')
            cell += line[++i];
        else if (line[i] == '|')
            cells.push_back(Trimmed(std::exchange(cell, "")));
        else
            cell += line[i];
    }
    return cells;
}

std::string WithoutBackticks(std::string text)
{
    std::erase(text, '`');
    return text;
}

// The README's settings table by program and key; a family's key ends in "*".
std::map<std::string, std::map<std::string, TReadmeRow>> ReadmeSettings()
{
    std::ifstream in(TAVVIK_README);
    std::string line;
    while (std::getline(in, line) && line != "## Settings") {
    }
    while (std::getline(in, line) && line.rfind("| key | program | default | meaning |", 0) != 0) {
    }
    std::getline(in, line); // |---|
    std::map<std::string, std::map<std::string, TReadmeRow>> rows;
    while (std::getline(in, line) && line.rfind("|", 0) == 0) {
        const std::vector<std::string> cells = Cells(line);
        if (cells.size() != 4) {
            ADD_FAILURE() << "not a row of four cells: " << line;
            continue;
        }
        TReadmeRow row;
        row.Program = cells[1];
        if (cells[2] == "empty")
            row.Default = "";
        else if (cells[2].size() > 2 && cells[2].front() == '`' && cells[2].back() == '`')
            row.Default = cells[2].substr(1, cells[2].size() - 2);
        row.Meaning = WithoutBackticks(cells[3]);
        std::istringstream keys(cells[0]);
        for (std::string key; std::getline(keys, key, ',');) {
            key = Trimmed(key);
            TReadmeRow keyRow = row;
            keyRow.Family = key.back() == '*';
            key = WithoutBackticks(key.substr(0, key.find('*'))) + (keyRow.Family ? "*" : "");
            const std::vector<std::string> programs =
                row.Program == "both" ? std::vector<std::string>{"server", "client"} : std::vector{row.Program};
            for (const std::string& program : programs)
                EXPECT_TRUE(rows[program].emplace(key, keyRow).second) << program << " " << key << " twice";
        }
    }
    return rows;
}

// How the README states the range the table checks: "1 to 86400", "at least 1"; empty
// for a switch and for a count from 0 up, whose meaning says what 0 and 1 do instead.
std::string RangeText(const TSetting& setting)
{
    constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int32_t highest = std::numeric_limits<int32_t>::max();
    if ((setting.Min == 0 && setting.Max == 1) || (setting.Min <= 0 && setting.Max == highest))
        return "";
    if (setting.Max == highest)
        return "at least " + std::to_string(setting.Min);
    return (setting.Min == lowest ? "at most " : std::to_string(setting.Min) + " to ")
           + std::to_string(setting.Max);
}

void ExpectTheReadmesRows(const std::string& program, const std::vector<const TSetting*>& table)
{
    SCOPED_TRACE(program);
    std::map<std::string, TReadmeRow> readme = ReadmeSettings()[program];
    ASSERT_FALSE(readme.empty()) << "no settings table in " << TAVVIK_README;
    for (const TSetting* setting : table) {
        const std::string key = setting->Key + (setting->Family ? "*" : "");
        SCOPED_TRACE(key);
        const auto row = readme.find(key);
        if (row == readme.end()) {
            ADD_FAILURE() << "not in the README's table";
            continue;
        }
        if (!setting->Family) {
            EXPECT_EQ(row->second.Default, setting->Default);
        }
        EXPECT_EQ(row->second.Meaning.substr(0, setting->Meaning.size()), setting->Meaning);
        const std::string range = RangeText(*setting);
        EXPECT_NE(row->second.Meaning.find(range), std::string::npos) << "the README does not state " << range;
        readme.erase(row);
    }
    for (const auto& [key, row] : readme)
        ADD_FAILURE() << key << " is in the README's table but not in the program's";
}

} // namespace

TEST(SettingTable, EachProgramsTableIsTheReadmes)
{
    ExpectTheReadmesRows("server", server::settings::All);
    ExpectTheReadmesRows("client", client::settings::All);
}

TEST(SettingTable, ReadsDefaultsAndRefusesWithTheBounds)
{
    ScratchProgramDir dir;
    // Created with the default when missing, CRLF after it.
    EXPECT_EQ(ReadChecked(server::settings::RequestTimeout), 30);
    EXPECT_EQ(ReadFileBytes(SettingFile(server::settings::RequestTimeout)), "30\r\n");
    // Read only where the file exists: the default, and no file.
    EXPECT_EQ(ReadChecked(client::settings::SendDelay), 100);
    EXPECT_FALSE(FileExists(SettingFile(client::settings::SendDelay)));
    EXPECT_EQ(ReadIfPresent(client::settings::WindowLeft), std::nullopt);
    EXPECT_FALSE(FileExists(SettingFile(client::settings::WindowLeft)));

    const struct {
        const TSetting& setting;
        const char* value;
        const char* message;
    } refused[] = {
        {server::settings::RequestTimeout, "86401",
         "a request time of 86401 s (setting \"requesttimeout\") is not allowed: it must be 1 to 86400 seconds"},
        {server::settings::MaxUsers, "-1", "setting \"maxusers\" -1 is not allowed: 0 (no cap) or more"},
        {client::settings::SendDelay, "1001", "the setting \"senddelay\" is 1001 ms; it must be from 0 to 1000"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.setting.Key);
        WriteText(c.setting, c.value);
        try {
            ReadChecked(c.setting);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}
