// Where a request comes from: the trusted proxies of the setting "trustedproxies" and
// the address and scheme of a request as they tell them (the last X-Forwarded-For entry,
// X-Forwarded-Proto), or the socket's peer for anyone else. Also the counts of users or
// connections per address behind the per-address caps. Built at start-up; read-only
// afterwards, so any connection thread may ask it. TAddressCounts has its own lock.
#pragma once

#include "uWebClient_Header.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace server {

// The address in its one canonical text (an IPv4-mapped IPv6 address as IPv4); none
// when the text is not an IPv4 or IPv6 address.
std::optional<std::string> CanonicalAddress(const std::string& text);

// The origin of a request as the rules see it.
struct TRequestOrigin {
    std::string Address; // the client's, through a trusted proxy the one it forwards
    bool Https = false;  // a trusted proxy forwarded "X-Forwarded-Proto: https"
};

class TTrustedProxies {
public:
    TTrustedProxies() = default;
    // Addresses separated by commas or blanks; one that is not an address raises
    // std::runtime_error naming it.
    explicit TTrustedProxies(const std::string& setting);

    bool Contains(const std::string& peer) const;
    // From a trusted proxy: the last X-Forwarded-For entry when it is an address (else
    // the proxy's own) and its X-Forwarded-Proto; from anyone else the peer, plain.
    TRequestOrigin Origin(const std::string& peer, const TWebClient_Header& headers) const;

private:
    std::vector<std::string> addresses_; // canonical
};

// How many users or connections each address has, against a cap.
class TAddressCounts {
public:
    // Counts one more for the address unless it has cap already (cap 0: no cap);
    // false when refused.
    bool Add(const std::string& address, int32_t cap);
    void Remove(const std::string& address);

private:
    std::mutex lock_; // guards counts_
    std::unordered_map<std::string, int32_t> counts_;
};

} // namespace server
