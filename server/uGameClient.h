// One logged-in user: its ID, nickname, pending changes, session token and the time of
// its last request. Owned by the server's main interface; used only under the game lock.
// The pending list is shared so that a data answer still being written keeps it alive
// after its user has logged out.
#pragma once

#include "uChangeJournal.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace server {

class TGameClient {
public:
    TGameClient(int32_t id, std::string nickname)
        : ID(id), Nickname(std::move(nickname)), Changes(std::make_shared<TPendingList>())
    {
    }

    const int32_t ID;
    const std::string Nickname;
    const std::shared_ptr<TPendingList> Changes;
    std::string SessionToken; // empty without sessions
    std::chrono::steady_clock::time_point LastRequest = std::chrono::steady_clock::now();
};

} // namespace server
