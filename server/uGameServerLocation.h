// Where the server listens: its port and path, read from their setting files anew at
// every call so that a changed file applies to the next call. Main thread (port) and
// connection threads (path).
#pragma once

#include <cstdint>
#include <string>

namespace server {

class TGameServerLocation {
public:
    // Setting "serverport" (default 666); EConvertError when it is not an integer.
    int32_t GetPort() const;
    // Setting "serverpath" (default "/").
    std::string GetPath() const;
};

} // namespace server
