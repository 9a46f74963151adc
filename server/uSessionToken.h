// The secrets of sessions: a new token of 128 bits from the kernel's random generator,
// written as 32 hexadecimal digits, and the comparison of a presented token with a
// user's in time that does not depend on where they differ. Any thread.
#pragma once

#include <string>

namespace server {

constexpr size_t SessionTokenBytes = 16;

// Raises std::runtime_error when the kernel's generator cannot be read.
std::string NewSessionToken();

// True when both are the same bytes; the time taken depends on the lengths only.
bool SameSessionToken(const std::string& presented, const std::string& expected);

} // namespace server
