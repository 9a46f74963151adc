/*
 * Sets Debug before tmpForm is built, releases them in reverse order and leaves null pointers
 * behind.
 */
#include "uFoundationWindows.h"

#include "uTempForm.h"

TFoundationWindows::~TFoundationWindows()
{
    delete tmpForm;
    tmpForm = nullptr;
    delete Debug;
    Debug = nullptr;
}

void TFoundationWindows::Create(TDebug* debug)
{
    Debug = debug;
    tmpForm = new TtmpForm;
}
