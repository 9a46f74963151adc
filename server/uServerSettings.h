// The server's table of settings: every setting it reads, with its default, the
// integers it allows and its meaning (the rows of both programs included). Read by
// TMainInterface and TGameServerLocation; the rows are constants, safe on any thread.
#pragma once

#include "uSettingTable.h"

#include <vector>

namespace server::settings {

extern const TSetting ServerPort;
extern const TSetting ListenAddress;
extern const TSetting ServerPath;
extern const TSetting WebClient;
extern const TSetting AreaWidth;
extern const TSetting AreaHeight;
extern const TSetting ReuseSnapshot;
extern const TSetting UserTimeout;
extern const TSetting Sessions;
extern const TSetting Compression;
extern const TSetting RequestTimeout;
extern const TSetting MaxConnections;
extern const TSetting MaxUsers;
extern const TSetting MaxUsersPerAddress;
extern const TSetting MaxConnectionsPerAddress;
extern const TSetting MaxMovesPerSecond;
extern const TSetting TrustedProxies;
extern const TSetting ShowNames;
extern const TSetting Metrics;
extern const TSetting LogRules;

// Every row above and those of both programs.
extern const std::vector<const TSetting*> All;

} // namespace server::settings
