// One-value setting files: a file named after its key whose first line is the value.
// Called on the main thread; file errors raise EInOutError to the caller.
#pragma once

#include "Convert.h"

#include <string>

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
