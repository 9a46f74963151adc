// The log window (Debug) and the hidden owner form (tmpForm) of a program, a test binary,
// a fuzz target or a benchmark: Create makes them, the destructor releases tmpForm, then
// Debug, after everything that may still log or own components through them. Main thread.
#pragma once

#include "uDebugForm.h"

class TFoundationWindows {
public:
    TFoundationWindows() = default;
    ~TFoundationWindows();
    TFoundationWindows(const TFoundationWindows&) = delete;
    TFoundationWindows& operator=(const TFoundationWindows&) = delete;

    // Makes debug the log window (this holder releases it) and creates tmpForm.
    void Create(TDebug* debug = new TDebug);
};
