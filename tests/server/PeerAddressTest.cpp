// Where a request comes from: canonical addresses, the trusted proxies' setting, the
// address and scheme a trusted proxy forwards (and nobody else may), and the counts
// behind the per-address caps.
#include "uPeerAddress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using server::CanonicalAddress;
using server::TAddressCounts;
using server::TTrustedProxies;

// Adds the pairs in the order given and keeps repeated names as separate entries, because the
// origin depends on which X-Forwarded-For line comes last.
TWebClient_Header Headers(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    TWebClient_Header headers;
    for (const auto& [name, value] : pairs)
        headers.Add(NewOneHeader(name, value));
    return headers;
}

TEST(PeerAddress, CanonicalFormOrNone)
{
    // The second text is the canonical form, with "-" for no address. An IPv4 address mapped into
    // IPv6 comes out as plain IPv4, so one peer has one spelling. The whole text must be an
    // address: a trailing blank, a port or brackets make it none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"0:0::1", "::1"},
        {"::ffff:10.0.0.7", "10.0.0.7"},
        {"2001:DB8::1", "2001:db8::1"},
        {"", "-"},
        {"localhost", "-"},
        {"1.2.3", "-"},
        {"1.2.3.4 ", "-"},
        {"1.2.3.4:80", "-"},
        {"256.1.1.1", "-"},
        {"[::1]", "-"},
    };
    for (const auto& [text, canonical] : cases)
        EXPECT_EQ(CanonicalAddress(text).value_or("-"), canonical) << text;
}

TEST(PeerAddress, TheSettingIsAddressesByCommasOrBlanks)
{
    // Separators may mix and repeat: the comma and blank count as one gap, and the two commas at
    // the end add no empty entry.
    const TTrustedProxies proxies("127.0.0.2, ::1\t10.0.0.1,,");
    for (const std::string peer : {"127.0.0.2", "::1", "10.0.0.1", "::ffff:127.0.0.2"})
        EXPECT_TRUE(proxies.Contains(peer)) << peer;
    for (const std::string peer : {"127.0.0.1", "10.0.0.2", "", "x"})
        EXPECT_FALSE(proxies.Contains(peer)) << peer;
    EXPECT_FALSE(TTrustedProxies("").Contains("127.0.0.1"));
    const std::vector<std::string> bad = {"localhost", "127.0.0.1;10.0.0.1", "10.0.0.0/8",
                                          std::string(10000, 'x')};
    for (const std::string& value : bad) {
        try {
            // The constructor has to throw; getting past this line is the failure.
            [[maybe_unused]] const TTrustedProxies parsed{value};
            ADD_FAILURE() << value;
        } catch (const std::runtime_error& error) {
            // The message must name the setting, so that whoever reads it knows which one to
            // correct.
            const std::string what = error.what();
            EXPECT_NE(what.find("trustedproxies"), std::string::npos) << what;
            EXPECT_LT(what.size(), 200u) << "a bad value is quoted shortened";
        }
    }
}

TEST(PeerAddress, OnlyATrustedProxyForwardsAddressAndScheme)
{
    const TTrustedProxies proxies("127.0.0.2");
    struct Case {
        std::string name;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string address;
        bool https;
    };
    const std::vector<Case> cases = {
        {"no headers", "127.0.0.2", {}, "127.0.0.2", false},
        {"one entry", "127.0.0.2", {{"X-Forwarded-For", "10.0.0.7"}}, "10.0.0.7", false},
        {"the proxy's entry is the last",
         "127.0.0.2",
         {{"x-forwarded-for", "6.6.6.6, 10.0.0.7"}},
         "10.0.0.7",
         false},
        {"of the last line",
         "127.0.0.2",
         {{"X-Forwarded-For", "10.0.0.7"}, {"X-Forwarded-For", "6.6.6.6 ,10.0.0.8 "}},
         "10.0.0.8",
         false},
        {"an IPv6 entry", "127.0.0.2", {{"X-Forwarded-For", "2001:DB8::7"}}, "2001:db8::7", false},
        {"not an address: the proxy's",
         "127.0.0.2",
         {{"X-Forwarded-For", "10.0.0.7, evil\r\nline"}},
         "127.0.0.2",
         false},
        {"https", "127.0.0.2", {{"X-Forwarded-Proto", "HTTPS"}}, "127.0.0.2", true},
        {"http", "127.0.0.2", {{"X-Forwarded-Proto", "http"}}, "127.0.0.2", false},
        {"an untrusted peer's headers count for nothing",
         "127.0.0.1",
         {{"X-Forwarded-For", "10.0.0.7"}, {"X-Forwarded-Proto", "https"}},
         "127.0.0.1",
         false},
    };
    for (const Case& c : cases) {
        const auto origin = proxies.Origin(c.peer, Headers(c.headers));
        EXPECT_EQ(origin.Address, c.address) << c.name;
        EXPECT_EQ(origin.Https, c.https) << c.name;
    }
}

TEST(PeerAddress, CountsRefuseAtTheCapAndFreeOnRemove)
{
    TAddressCounts counts;
    EXPECT_TRUE(counts.Add("a", 2));
    EXPECT_TRUE(counts.Add("a", 2));
    EXPECT_FALSE(counts.Add("a", 2));
    EXPECT_TRUE(counts.Add("b", 2)) << "each address has its own count";
    // The refused third Add must not have counted: two less one leaves one, so the next Add fits
    // and the one after it is refused. Had it counted, the next Add would be refused too.
    counts.Remove("a");
    EXPECT_TRUE(counts.Add("a", 2));
    EXPECT_FALSE(counts.Add("a", 2));
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(counts.Add("c", 0)) << "cap 0: none";
}

} // namespace
