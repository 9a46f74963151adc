/*
 * Defines the base destructor that every derived server's destructor ends by calling.
 */
#include "uSocketServer.h"

TSocketServer::~TSocketServer() = default;
