/*
 * Describes the server's settings as data: each row gives a key, a default as text and a meaning,
 * and where needed bounds and the text for a refused value. No value is read or checked here. All
 * joins these rows with the common ones into the list for code that walks over every setting.
 * Objects in a file are initialised from top to bottom, so the shared refusal texts must stay
 * above the rows that use them.
 */
#include "uServerSettings.h"

#include "uGameData.h"

#include <iterator>

namespace server::settings {

namespace {

// The key is left as a placeholder so that one text serves every on/off row. It names just 0 and
// 1, so it belongs with .Min = 0 and .Max = 1.
const std::string Switch = "the setting \"{key}\" must be 0 (off) or 1 (on)";
// For rows where 0 lifts the limit, hence .Min = 0 and no .Max. With -5 for maxusers it reads:
// setting "maxusers" -5 is not allowed: 0 (no cap) or more.
const std::string Cap = "setting \"{key}\" {value} is not allowed: 0 (no cap) or more";

} // namespace

// Defaults are text, as a configured value would be, so the number is converted; taking it from
// DefaultServerPort keeps the two from drifting apart.
const TSetting ServerPort{.Key = "serverport",
                          .Default = std::to_string(DefaultServerPort),
                          .Meaning = "the TCP port it listens on"};
const TSetting ListenAddress{.Key = "listenaddress",
                             .Default = "",
                             .Meaning = "where it listens: empty for every IPv4 address; an IPv4 or IPv6 address"};
const TSetting ServerPath{.Key = "serverpath",
                          .Default = "/",
                          .Meaning = "the path the game's requests start with, compared without regard to case"};
const TSetting WebClient{.Key = "webclient", .Default = "1", .Meaning = "0 turns the browser client off"};
// Each side at least 1, checked with the area's size (TGameData::MaxCells).
const TSetting AreaWidth{.Key = "areawidth",
                         .Default = "20",
                         .Min = 1,
                         .Meaning = "columns of the world (at least 1)"};
const TSetting AreaHeight{.Key = "areaheight",
                          .Default = "20",
                          .Min = 1,
                          .Meaning = "rows of the world (at least 1; at most "
                                     + std::to_string(TGameData::MaxCells) + " cells in all)"};
const TSetting ReuseSnapshot{.Key = "reusesnapshot",
                             .Default = "0",
                             .Meaning = "1: a new user's first changes are the last snapshot of the world"};
// 0 means never, not "no cap", hence a refusal text of its own. Since a poll counts as a request,
// a client that only polls stays logged in.
const TSetting UserTimeout{.Key = "usertimeout",
                           .Default = "0",
                           .Min = 0,
                           .Refusal = "the setting \"{key}\" must be 0 (never) or a number of seconds",
                           .Meaning = "seconds after which a logged-in user from whom no request came (a poll "
                                      "counts) is logged out as by a logout"};
// Switching this on asks something of the clients: they have to keep the cookie from the login
// answer and send it back each time.
const TSetting Sessions{.Key = "sessions",
                        .Default = "0",
                        .Min = 0,
                        .Max = 1,
                        .Refusal = Switch,
                        .Meaning = "1: the login answer carries a session cookie that every later request of that "
                                   "user must carry"};
const TSetting Compression{.Key = "compression",
                           .Default = "1",
                           .Min = 0,
                           .Max = 1,
                           .Refusal = Switch,
                           .Meaning = "1: a data answer, or one of the browser client's files, to a request whose "
                                      "Accept-Encoding accepts gzip"};
// 0 is refused here, unlike in usertimeout, so the time limit cannot be switched off. The refusal
// text has placeholders for the bounds, but the meaning spells out 86400 (24 * 60 * 60) and must
// be changed together with .Max.
const TSetting RequestTimeout{.Key = "requesttimeout",
                              .Default = "30",
                              .Min = 1,
                              .Max = 24 * 60 * 60,
                              .Refusal =
                                  "a request time of {value} s (setting \"{key}\") is not allowed: it must be "
                                  "{min} to {max} seconds",
                              .Meaning = "seconds (1 to 86400) within which a request must arrive complete"};
// Does not use Cap, because 0 still leaves a limit: the number of descriptors the process may
// open.
const TSetting MaxConnections{.Key = "maxconnections",
                              .Default = "0",
                              .Min = 0,
                              .Refusal = "setting \"{key}\" {value} is not allowed: 0 (as many as the descriptors "
                                         "allow) or more",
                              .Meaning = "connections served at once; one more is closed at once"};
// With the default, 1000 users can be in and the next login is refused until one of them leaves.
const TSetting MaxUsers{.Key = "maxusers",
                        .Default = "1000",
                        .Min = 0,
                        .Refusal = Cap,
                        .Meaning =
                            "users logged in at once; a login beyond them is answered 503 Service Unavailable"};
// People behind one router share an address and therefore this cap: with 16 of them logged in, the
// seventeenth is refused.
const TSetting MaxUsersPerAddress{.Key = "maxusersperaddress",
                                  .Default = "16",
                                  .Min = 0,
                                  .Refusal = Cap,
                                  .Meaning = "users logged in at once from one address"};
// Goes by the socket's peer, which is known as soon as a connection opens; a forwarded address is
// known only after a request's headers have arrived.
const TSetting MaxConnectionsPerAddress{.Key = "maxconnectionsperaddress",
                                        .Default = "64",
                                        .Min = 0,
                                        .Refusal = Cap,
                                        .Meaning = "connections open at once from one peer address"};
// Counted per user, not per address, so users who share an address do not use up each other's
// moves.
const TSetting MaxMovesPerSecond{.Key = "maxmovespersecond",
                                 .Default = "50",
                                 .Min = 0,
                                 .Refusal = Cap,
                                 .Meaning = "moves of one user in a second"};
const TSetting TrustedProxies{.Key = "trustedproxies",
                              .Default = "",
                              .Meaning =
                                  "addresses (IPv4 or IPv6, separated by commas or blanks) of reverse proxies"};
const TSetting ShowNames{.Key = "shownames",
                         .Default = "0",
                         .Min = 0,
                         .Max = 1,
                         .Refusal = Switch,
                         .Meaning = "1: every user's area type carries the header nickname"};
// With the default server path "/" the page is at /metrics.
const TSetting Metrics{.Key = "metrics",
                       .Default = "0",
                       .Min = 0,
                       .Max = 1,
                       .Refusal = Switch,
                       .Meaning = "1: a GET of the server path followed by metrics"};
const TSetting LogRules{.Key = "logrules",
                        .Default = "1",
                        .Min = 0,
                        .Max = 1,
                        .Refusal = Switch,
                        .Meaning = "0 leaves the per-move rule lines"};

// Holds pointers to the rows, not copies, with the common settings first and then this file's in
// the order of their definition. A new row must also be entered here by hand, or code that walks
// over All will not see it. The lambda runs once and lets the finished list be const.
const std::vector<const TSetting*> All = [] {
    std::vector<const TSetting*> rows(std::begin(::settings::Common), std::end(::settings::Common));
    rows.insert(rows.end(), {&ServerPort,
                             &ListenAddress,
                             &ServerPath,
                             &WebClient,
                             &AreaWidth,
                             &AreaHeight,
                             &ReuseSnapshot,
                             &UserTimeout,
                             &Sessions,
                             &Compression,
                             &RequestTimeout,
                             &MaxConnections,
                             &MaxUsers,
                             &MaxUsersPerAddress,
                             &MaxConnectionsPerAddress,
                             &MaxMovesPerSecond,
                             &TrustedProxies,
                             &ShowNames,
                             &Metrics,
                             &LogRules});
    return rows;
}();

} // namespace server::settings
