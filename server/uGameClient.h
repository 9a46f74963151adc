// One logged-in user: its ID, nickname and pending change list. Owned by the server's
// main interface; used only under the game lock. The list is shared so that a data
// answer still being written keeps it alive after its user has logged out.
#pragma once

#include "uGameDataChange.h"

#include <cstdint>
#include <memory>
#include <string>

namespace server {

class TGameClient {
public:
    TGameClient(int32_t id, std::string nickname)
        : ID(id), Nickname(std::move(nickname)), Changes(std::make_shared<TGameDataChangeList>())
    {
    }

    const int32_t ID;
    const std::string Nickname;
    const std::shared_ptr<TGameDataChangeList> Changes;
};

} // namespace server
