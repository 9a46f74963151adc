#include "uFileIO.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace {

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& fileName)
{
    throw EInOutError("cannot " + what + " \"" + fileName + "\": " + std::strerror(errno));
}

} // namespace

bool FileExists(const std::string& fileName)
{
    struct stat st;
    return ::stat(fileName.c_str(), &st) == 0;
}

std::string ReadSetting(const std::string& fileName, const std::string& defaultValue)
{
    if (!FileExists(fileName))
        WriteSetting(fileName, defaultValue);
    errno = 0;
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        RaiseFileError("open", fileName);
    std::string line;
    char c;
    while (in.get(c) && c != '\r' && c != '\n')
        line.push_back(c);
    if (in.bad())
        RaiseFileError("read", fileName);
    return line;
}

int32_t ReadIntegerSetting(const std::string& fileName, const std::string& defaultValue)
{
    const std::string value = ReadSetting(fileName, defaultValue);
    try {
        return StrToInt(value);
    } catch (const EConvertError& e) {
        throw EConvertError(fileName + ": " + e.what());
    }
}

void WriteSetting(const std::string& fileName, const std::string& value)
{
    errno = 0;
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        RaiseFileError("create", fileName);
    out << value << "\r\n";
    out.flush();
    if (!out)
        RaiseFileError("write", fileName);
}
