// One-value setting files: a file named after its key whose first line is the value.
// The free functions are called on the main thread; a TCachedSetting on any thread.
// File errors raise EInOutError to the caller.
#pragma once

#include "Convert.h"

#include <mutex>
#include <string>
#include <sys/stat.h>

// The file's first line (up to the first CR or LF). A missing file is first created
// holding the default; an existing empty file gives the empty text.
std::string ReadSetting(const std::string& fileName, const std::string& defaultValue);

// ReadSetting through the strict integer conversion. A value that is not an integer
// raises EConvertError naming the file: "<file>: 'x' is not a valid integer value".
int32_t ReadIntegerSetting(const std::string& fileName, const std::string& defaultValue);

// Replaces the file by the value followed by CRLF.
void WriteSetting(const std::string& fileName, const std::string& value);

// True when a file (or folder) of that name exists.
bool FileExists(const std::string& fileName);

// A setting read on every use from many threads: the file is read again only when it
// has changed (another file, size, change or modification time) or changed less than
// two seconds before it was read (a rewrite within one tick of the file system's clock
// keeps its times), else the value read last is given. A missing file is created
// holding the default, as ReadSetting does.
class TCachedSetting {
public:
    TCachedSetting(std::string fileName, std::string defaultValue);
    std::string Value();
    // Value through the strict integer conversion, raising as ReadIntegerSetting does.
    int32_t IntegerValue();

private:
    const std::string fileName_;
    const std::string defaultValue_;
    std::mutex lock_;      // guards the fields below
    bool settled_ = false; // value_ is of the file file_ describes, which was then old
    struct stat file_ {};
    std::string value_;
};
