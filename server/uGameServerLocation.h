// Where the server listens: its port and path, read from their setting files so that a
// changed file applies to the next call (the path is read again only when its file has
// changed). Main thread (port) and connection threads (path).
#pragma once

#include "uFileIO.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace server {

class TGameServerLocation {
public:
    TGameServerLocation();
    // Setting "serverport" (default DefaultServerPort); EConvertError when it is not an integer.
    int32_t GetPort() const;
    // The longest "serverpath" allowed: every connection copies it.
    static constexpr size_t MaxPathBytes = 1024;

    // Setting "serverpath" (default "/"); a longer one than MaxPathBytes raises (at
    // start-up it stops the server; later, each connection fails with that reason).
    std::string GetPath();

private:
    TCachedSetting path_;
};

} // namespace server
