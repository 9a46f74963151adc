#include "uFileIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Plain descriptor reads: the server reads its path setting for every connection.
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        WriteSetting(fileName, defaultValue);
        fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        RaiseFileError("open", fileName);
    std::string line;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int number = errno;
            ::close(fd);
            errno = number;
            RaiseFileError("read", fileName);
        }
        const char* const begin = chunk;
        const char* const end = chunk + n;
        const char* const stop = std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; });
        line.append(begin, stop);
        if (n == 0 || stop != end)
            break;
    }
    ::close(fd);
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
