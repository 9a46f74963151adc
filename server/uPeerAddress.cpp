/*
 * Reduces addresses to one text form, so that configured proxies, socket peers and forwarded
 * entries can be compared as plain strings. The constructor of TTrustedProxies turns the setting
 * into a list of such texts, Contains searches that list, and Origin reads the forwarding headers
 * only once Contains has accepted the peer. TAddressCounts stands apart and takes its keys as
 * given, so Add and Remove must get the same spelling of an address.
 */
#include "uPeerAddress.h"

#include "Convert.h"
#include "uText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>

namespace server {

namespace {

// The value of the last header line of that name (compared without regard to case).
std::optional<std::string> LastHeader(const TWebClient_Header& headers, const std::string& upperName)
{
    // Items is indexed from 1. Going backwards makes the first match the last line, so of two
    // lines with the same name the later one counts.
    for (int i = headers.Count(); i >= 1; --i)
        if (UpperCase(headers.Items(i)->Name) == upperName)
            return headers.Items(i)->Value;
    return std::nullopt;
}

} // namespace

std::optional<std::string> CanonicalAddress(const std::string& text)
{
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, out, sizeof out);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, out, sizeof out);
    }
    return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

TTrustedProxies::TTrustedProxies(const std::string& setting)
{
    std::string entry;
    for (size_t i = 0; i <= setting.size(); ++i) {
        const char c = i < setting.size() ? setting[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            entry += c;
            continue;
        }
        if (entry.empty())
            continue;
        const auto address = CanonicalAddress(entry);
        if (!address)
            throw std::runtime_error("the setting \"trustedproxies\" holds '" + QuotableValue(entry)
                                     + "', which is not an IPv4 or IPv6 address");
        addresses_.push_back(*address);
        entry.clear();
    }
}

bool TTrustedProxies::Contains(const std::string& peer) const
{
    if (addresses_.empty())
        return false;
    const auto address = CanonicalAddress(peer);
    return address && std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end();
}

TRequestOrigin TTrustedProxies::Origin(const std::string& peer, const TWebClient_Header& headers) const
{
    TRequestOrigin origin{CanonicalAddress(peer).value_or(peer), false};
    // Any client can write these headers itself, so they are ignored unless the peer is a listed
    // proxy.
    if (!Contains(peer))
        return origin;
    if (const auto forwarded = LastHeader(headers, "X-FORWARDED-FOR")) {
        // The proxy appends the address it was reached from: the last entry is its own.
        const size_t comma = forwarded->rfind(',');
        const std::string last = Trim(comma == std::string::npos ? *forwarded : forwarded->substr(comma + 1));
        if (const auto address = CanonicalAddress(last))
            origin.Address = *address;
    }
    if (const auto proto = LastHeader(headers, "X-FORWARDED-PROTO"))
        origin.Https = UpperCase(Trim(*proto)) == "HTTPS";
    return origin;
}

bool TAddressCounts::Add(const std::string& address, int32_t cap)
{
    std::lock_guard<std::mutex> lock(lock_);
    int32_t& count = counts_[address];
    // With cap 2 the third Add finds 2 and returns false without counting, so a refused Add must
    // not be paired with a Remove.
    if (cap > 0 && count >= cap)
        return false;
    ++count;
    return true;
}

void TAddressCounts::Remove(const std::string& address)
{
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = counts_.find(address);
    // Dropping an address at zero keeps the map from growing with every address ever seen.
    if (it != counts_.end() && --it->second <= 0)
        counts_.erase(it);
}

} // namespace server
