// A program's settings as one table: a row per setting with its key (the name of its
// file in ProgramDir), default, allowed integers and meaning, read through the functions
// below. The rows are constants: those of both programs here, the others in
// server/uServerSettings.h and client/uClientSettings.h. Read on the main thread unless
// the caller's own unit says otherwise; file errors raise EInOutError.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

struct TSetting {
    std::string Key{};
    // Written to a missing file when it is read (unless CreatedWhenMissing is false:
    // then it stands for the missing file). None: the file is read only when it exists.
    std::optional<std::string> Default{};
    bool CreatedWhenMissing = true;
    // The integers allowed; a value outside them is refused with the message Refusal,
    // in which {key}, {value}, {min} and {max} stand for those.
    int32_t Min = std::numeric_limits<int32_t>::min();
    int32_t Max = std::numeric_limits<int32_t>::max();
    std::string Refusal{};
    // One line; the README's settings table begins the setting's meaning with it.
    std::string Meaning{};
    // Key begins the names of a family of files (one per key code), none of which is
    // read through this table.
    bool Family = false;
};

// The port the server listens on by default, which the client's default address names.
inline constexpr int32_t DefaultServerPort = 666;

namespace settings {
// The settings of both programs.
extern const TSetting ProxyServer;
extern const TSetting ProxyPort;
inline constexpr const TSetting* Common[] = {&ProxyServer, &ProxyPort};
} // namespace settings

// ProgramDir + the key.
std::string SettingFile(const TSetting& setting);
// The first line of the setting's file, created with the default when missing.
std::string ReadText(const TSetting& setting);
// Replaces the setting's file by the value followed by CRLF.
void WriteText(const TSetting& setting, const std::string& value);
// The value through the strict integer conversion (EConvertError naming the file),
// unchecked: for settings checked together.
int32_t ReadInteger(const TSetting& setting);
// Raises std::runtime_error with the setting's Refusal when the value is outside Min..Max.
void CheckRange(const TSetting& setting, int32_t value);
// ReadInteger, then CheckRange; a setting not created when missing gives its default then.
int32_t ReadChecked(const TSetting& setting);
// ReadChecked as a switch: true unless 0.
bool ReadSwitch(const TSetting& setting);
// ReadInteger, then CheckRange, when the file exists; else none.
std::optional<int32_t> ReadIfPresent(const TSetting& setting);
// The default through the strict integer conversion.
int32_t IntegerDefault(const TSetting& setting);
