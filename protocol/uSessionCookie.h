// The session cookie on the wire: the value of the Set-Cookie header a login answer
// carries when the server runs with sessions, and the token read back from a request's
// Cookie headers. Pure text functions, safe on any thread.
#pragma once

#include "uWebClient_Header.h"

#include <optional>
#include <string>

inline const std::string SessionCookieName = "tavvik_session";

// "tavvik_session=<token>": the pair a request's Cookie header carries.
std::string SessionCookiePair(const std::string& token);

// "tavvik_session=<token>; Path=<path>; HttpOnly; SameSite=Strict".
std::string SessionCookie(const std::string& token, const std::string& path);

// The value of the first tavvik_session pair of the Cookie headers (name in any case,
// pairs separated by ";", blanks around them ignored); none when no header carries one.
std::optional<std::string> FindSessionCookie(const TWebClient_Header& headers);
