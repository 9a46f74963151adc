// The session cookie on the wire: the Set-Cookie value, and the token found among a
// request's Cookie headers.
#include "uSessionCookie.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    // A vector of pairs, not a map, so that a case can repeat a header name and fix the order of
    // the lines.
    std::vector<std::pair<std::string, std::string>> headers;
    // No value means that no such cookie was found; an empty string means that it was found with
    // an empty value, as "tavvik_session=" expects.
    std::optional<std::string> token;
};

TEST(SessionCookie, TheSetCookieValueNamesTokenAndPathAndTheCookiePairTheToken)
{
    // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps browsers from sending
    // it with requests that other sites start.
    EXPECT_EQ(SessionCookie("00ff", "/Game/"), "tavvik_session=00ff; Path=/Game/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(SessionCookiePair("00ff"), "tavvik_session=00ff");
}

TEST(SessionCookie, FindsTheFirstTokenAmongTheCookieHeaders)
{
    // The header name matches in any case, the cookie name only whole and as written: "COOKIE" is
    // read, while "TAVVIK_SESSION" and "xtavvik_session" are passed over. Blanks around a pair are
    // dropped, so "a=1 ;  tavvik_session=abc  " gives "abc".
    const std::vector<Case> cases = {
        {"no headers", {}, std::nullopt},
        {"alone", {{"Cookie", "tavvik_session=abc"}}, "abc"},
        {"among others", {{"Cookie", "a=1; tavvik_session=abc; b=2"}}, "abc"},
        {"last, blanks around", {{"Cookie", "a=1 ;  tavvik_session=abc  "}}, "abc"},
        {"header name in any case", {{"COOKIE", "tavvik_session=abc"}}, "abc"},
        {"in a second Cookie line", {{"Cookie", "a=1"}, {"Cookie", "tavvik_session=abc"}}, "abc"},
        {"the first of two", {{"Cookie", "tavvik_session=one; tavvik_session=two"}}, "one"},
        {"empty value", {{"Cookie", "tavvik_session="}}, ""},
        {"only other cookies", {{"Cookie", "a=1; b=2"}}, std::nullopt},
        {"a longer name", {{"Cookie", "xtavvik_session=abc; tavvik_sessions=abc"}}, std::nullopt},
        {"cookie name in another case", {{"Cookie", "TAVVIK_SESSION=abc"}}, std::nullopt},
        {"in another header",
         {{"Set-Cookie", "tavvik_session=abc"}, {"X-Cookie", "tavvik_session=abc"}},
         std::nullopt},
        {"empty header", {{"Cookie", ""}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWebClient_Header headers;
        for (const auto& [name, value] : c.headers)
            headers.Add(NewOneHeader(name, value));
        EXPECT_EQ(FindSessionCookie(headers), c.token);
    }
}

} // namespace
