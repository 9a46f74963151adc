/*
 * Keeps settings as small files whose value is the text before the first line break. ReadSetting
 * creates a missing file with the default and then reads it like an existing one; TCachedSetting
 * repeats that read only when stat shows a change or the last state was too fresh to rely on.
 * Failed file operations raise EInOutError with the system's reason.
 */
#include "uFileIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the reason from errno, so nothing that may change errno can come between the failed call
// and this one.
[[noreturn]] void RaiseFileError(const std::string& what, const std::string& fileName)
{
    throw EInOutError("cannot " + what + " \"" + fileName + "\": " + std::strerror(errno));
}

// The change time is compared as well because a program can set the modification time back, but
// not this one.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The setting file's value as an integer; EConvertError naming the file otherwise.
int32_t SettingAsInteger(const std::string& fileName, const std::string& value)
{
    try {
        return StrToInt(value);
    } catch (const EConvertError& e) {
        throw EConvertError(fileName + ": " + e.what());
    }
}

} // namespace

bool FileExists(const std::string& fileName)
{
    // True for a folder too, and false when stat fails for another reason, such as a parent folder
    // that may not be searched.
    struct stat st;
    return ::stat(fileName.c_str(), &st) == 0;
}

std::string ReadSetting(const std::string& fileName, const std::string& defaultValue)
{
    // Plain descriptor reads: cheap enough for a setting read at a connection.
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
            // close may overwrite errno, so the read's error is kept across it.
            const int number = errno;
            ::close(fd);
            errno = number;
            RaiseFileError("read", fileName);
        }
        const char* const begin = chunk;
        const char* const end = chunk + n;
        // "80\r\n" gives "80". A value longer than one chunk goes on in the next, and an empty
        // file gives an empty value, not the default.
        const char* const stop = std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; });
        line.append(begin, stop);
        if (n == 0 || stop != end)
            break;
    }
    ::close(fd);
    return line;
}

TCachedSetting::TCachedSetting(std::string fileName, std::string defaultValue)
    : fileName_(std::move(fileName)), defaultValue_(std::move(defaultValue))
{
}

std::string TCachedSetting::Value()
{
    struct stat now {};
    const bool found = ::stat(fileName_.c_str(), &now) == 0;
    std::lock_guard<std::mutex> lock(lock_);
    if (found && settled_ && SameFile(now, file_))
        return value_;
    // The state is taken before the read: a change meanwhile is read at the next use.
    value_ = ReadSetting(fileName_, defaultValue_);
    // A second change within the same timestamp step could look identical, so a fresh file is read
    // again: changed at second 100, it is settled from 102 on. A file that was just missing is not
    // settled either.
    settled_ = found && now.st_ctim.tv_sec + 1 < ::time(nullptr);
    file_ = now;
    return value_;
}

int32_t TCachedSetting::IntegerValue()
{
    return SettingAsInteger(fileName_, Value());
}

int32_t ReadIntegerSetting(const std::string& fileName, const std::string& defaultValue)
{
    return SettingAsInteger(fileName, ReadSetting(fileName, defaultValue));
}

void WriteSetting(const std::string& fileName, const std::string& value)
{
    // Streams need not set errno; clearing it keeps an older error out of the message.
    errno = 0;
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        RaiseFileError("create", fileName);
    out << value << "\r\n";
    // The text may still be buffered, so a full disk may show only after the flush.
    out.flush();
    if (!out)
        RaiseFileError("write", fileName);
}
