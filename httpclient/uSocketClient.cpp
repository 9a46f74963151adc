#include "uSocketClient.h"

// Defined here so that the class's virtual table lives in this unit.
TSocketClient::~TSocketClient() = default;
