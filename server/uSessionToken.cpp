/*
 * Fills a 16-byte buffer from the kernel, spells it as lowercase hex, and checks a presented token
 * by gathering the differences of all byte pairs before it answers.
 */
#include "uSessionToken.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace server {

std::string NewSessionToken()
{
    std::array<unsigned char, SessionTokenBytes> bytes{};
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks only for the rest.
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("no session token: the kernel's random generator failed: ")
                                     + std::strerror(errno));
        filled += size_t(n);
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += Digits[byte >> 4];
        token += Digits[byte & 15];
    }
    return token;
}

bool SameSessionToken(const std::string& presented, const std::string& expected)
{
    // The loop below indexes both texts by the length of expected, so unequal lengths must leave
    // here.
    if (presented.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return difference == 0;
}

} // namespace server
