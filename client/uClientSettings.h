// The client's table of settings: every setting it reads, with its default, the
// integers it allows and its meaning (the rows of both programs included). Read by the
// main interface, the main window, the input and output devices on the main thread.
#pragma once

#include "uSettingTable.h"

#include <vector>

namespace client::settings {

extern const TSetting ServerURL;
extern const TSetting CaFile;
extern const TSetting WindowLeft;
extern const TSetting WindowTop;
extern const TSetting DebugLeft;
extern const TSetting DebugTop;
extern const TSetting SquareCells;
extern const TSetting UpdateInterval;
extern const TSetting SendDelay;
extern const TSetting Compression;
extern const TSetting Nickname;
extern const TSetting KeyFiles;

// Every row above and those of both programs.
extern const std::vector<const TSetting*> All;

} // namespace client::settings
