// One logged-in user: its ID, nickname, address, pending changes, session token, the
// time of its last request and its moves of the current second. Owned by the server's
// main interface; used only under the game lock. The pending list is shared so that a
// data answer still being written keeps it alive after its user has logged out.
#pragma once

#include "uChangeJournal.h"
#include "uRefusals.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace server {

class TGameClient {
public:
    // The nickname is kept to its first ServerCaps::MaxNicknameBytes bytes.
    TGameClient(int32_t id, const std::string& nickname, std::string address)
        : ID(id),
          Nickname(nickname.substr(0, ServerCaps::MaxNicknameBytes)),
          NicknameBytes(nickname.size()),
          Address(std::move(address)),
          Changes(std::make_shared<TPendingList>())
    {
    }

    const int32_t ID;
    const std::string Nickname;
    const size_t NicknameBytes; // of the nickname as it came, before the cut
    const std::string Address;  // the one its login came from
    const std::shared_ptr<TPendingList> Changes;
    std::string SessionToken; // empty without sessions
    // On the server's own clock, which leaves out the times it was not running.
    std::chrono::steady_clock::time_point LastRequest;
    std::chrono::steady_clock::time_point MoveSecond{}; // when the current second of moves began
    int32_t MovesInSecond = 0;
    TRateLimitedCount MovesRefused;
};

} // namespace server
