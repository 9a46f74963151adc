/*
 * Turns a TSetting row into reads and writes of the file named after its key in ProgramDir. Reads
 * go through uFileIO, which creates a missing file with the default; the checked readers then hold
 * the integer to the row's Min and Max. Nothing is cached here, so each call goes to the file
 * again.
 */
#include "uSettingTable.h"

#include "Convert.h"
#include "uConsts.h"
#include "uFileIO.h"

#include <stdexcept>

namespace settings {

const TSetting ProxyServer{.Key = "proxyserver",
                           .Default = "",
                           .Meaning = "HTTP proxy host for the client; empty means none"};
const TSetting ProxyPort{.Key = "proxyport", .Default = "0", .Meaning = "HTTP proxy port"};

} // namespace settings

namespace {

void ReplaceAll(std::string& text, const std::string& what, const std::string& by)
{
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // cannot loop forever.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
        text.replace(at, what.size(), by);
}

} // namespace

std::string SettingFile(const TSetting& setting)
{
    return ProgramDir + setting.Key;
}

std::string ReadText(const TSetting& setting)
{
    return ReadSetting(SettingFile(setting), setting.Default.value_or(""));
}

void WriteText(const TSetting& setting, const std::string& value)
{
    WriteSetting(SettingFile(setting), value);
}

int32_t ReadInteger(const TSetting& setting)
{
    return ReadIntegerSetting(SettingFile(setting), setting.Default.value_or(""));
}

void CheckRange(const TSetting& setting, int32_t value)
{
    // Both bounds are allowed values: with Min 1 and Max 10, 10 passes and 11 raises the refusal.
    if (value >= setting.Min && value <= setting.Max)
        return;
    std::string message = setting.Refusal;
    ReplaceAll(message, "{key}", setting.Key);
    ReplaceAll(message, "{value}", std::to_string(value));
    ReplaceAll(message, "{min}", std::to_string(setting.Min));
    ReplaceAll(message, "{max}", std::to_string(setting.Max));
    throw std::runtime_error(message);
}

int32_t ReadChecked(const TSetting& setting)
{
    // Goes through ReadIfPresent so that the file is not created. The default returned for a
    // missing file is not checked against the range.
    if (!setting.CreatedWhenMissing)
        return ReadIfPresent(setting).value_or(IntegerDefault(setting));
    const int32_t value = ReadInteger(setting);
    CheckRange(setting, value);
    return value;
}

bool ReadSwitch(const TSetting& setting)
{
    return ReadChecked(setting) != 0;
}

std::optional<int32_t> ReadIfPresent(const TSetting& setting)
{
    // Must come before ReadInteger, which would create the missing file and so make the setting
    // look present from then on.
    if (!FileExists(SettingFile(setting)))
        return std::nullopt;
    const int32_t value = ReadInteger(setting);
    CheckRange(setting, value);
    return value;
}

int32_t IntegerDefault(const TSetting& setting)
{
    return StrToInt(setting.Default.value_or(""));
}
