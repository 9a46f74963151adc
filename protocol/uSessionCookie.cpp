/*
 * Builds the session cookie's text and finds its token again by scanning each Cookie header pair
 * by pair.
 */
#include "uSessionCookie.h"

#include "uText.h"

#include <algorithm>

std::string SessionCookiePair(const std::string& token)
{
    return SessionCookieName + "=" + token;
}

std::string SessionCookie(const std::string& token, const std::string& path)
{
    return SessionCookiePair(token) + "; Path=" + path + "; HttpOnly; SameSite=Strict";
}

std::optional<std::string> FindSessionCookie(const TWebClient_Header& headers)
{
    // Including "=" keeps longer names such as tavvik_session2 from matching.
    const std::string name = SessionCookieName + "=";
    for (int i = 1; i <= headers.Count(); ++i) {
        const TOneHeader& header = *headers.Items(i);
        if (UpperCase(header.Name) != "COOKIE")
            continue;
        size_t from = 0;
        while (from <= header.Value.size()) {
            // Without a further ";" find gives npos, cut here to the size; from then becomes size
            // + 1 and ends the loop.
            const size_t end = std::min(header.Value.find(';', from), header.Value.size());
            const std::string pair = Trim(header.Value.substr(from, end - from));
            if (pair.starts_with(name))
                return pair.substr(name.size());
            from = end + 1;
        }
    }
    return std::nullopt;
}
