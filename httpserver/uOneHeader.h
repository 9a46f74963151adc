// One name/value pair, byte for byte as the caller passed it. A plain value; used by
// the request parser, the web client and the area types on whichever thread owns them.
#pragma once

#include <memory>
#include <string>

class TOneHeader {
public:
    std::string Name;
    std::string Value;
};

// A new pair with both fields set; the caller owns it until it is added to a list.
std::unique_ptr<TOneHeader> NewOneHeader(const std::string& name, const std::string& value);
