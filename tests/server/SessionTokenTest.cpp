// Session tokens: 128 bits as 32 hexadecimal digits, new at every call, and the
// comparison of a presented token with a user's.
#include "uSessionToken.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using server::NewSessionToken;
using server::SameSessionToken;

TEST(SessionToken, IsThirtyTwoLowerHexDigitsAndNewEachTime)
{
    std::set<std::string> seen;
    // A repeated token would leave the set smaller than the number of calls, which the size check
    // after the loop finds.
    for (int i = 0; i < 100; ++i) {
        const std::string token = NewSessionToken();
        // Two digits stand for each byte, so leading zeros must be kept.
        ASSERT_EQ(token.size(), 2 * server::SessionTokenBytes);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(SessionToken, OnlyTheSameBytesAreTheSameToken)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::string presented;
        bool same;
    };
    // The comparison is of characters, not of the number they spell: upper case digits give the
    // same bits and are still refused. One digit less or more is refused too, so a common
    // beginning is not enough.
    const std::vector<Case> cases = {
        {"the same", token, true},
        {"first digit differs", "1" + token.substr(1), false},
        {"last digit differs", token.substr(0, 31) + "0", false},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF", false},
        {"shorter", token.substr(0, 31), false},
        {"longer", token + "0", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SameSessionToken(c.presented, token), c.same);
    }
}

} // namespace
