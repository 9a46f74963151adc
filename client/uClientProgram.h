// The client program's start-up in the order the game needs (names, constants, main
// window, Debug window, tmpForm, show Debug, the window's place, Initialize) and its
// shutdown, around what the caller runs with the main window. Called on the main thread
// by main() of Tavvik_Client (the message loop) and of tavvik-client-bench (a measurement).
#pragma once

#include "uForm.h"

#include <functional>

namespace client {

// Without a display it runs on the offscreen platform. A start-up failure is reported on
// standard error (and in a box where there is a display) and gives 1; else run's status.
int RunClientProgram(int argc, char** argv, const std::function<int(TMainForm& mainForm)>& run);

} // namespace client
