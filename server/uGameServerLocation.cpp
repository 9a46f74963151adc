#include "uGameServerLocation.h"

#include "uConsts.h"

namespace server {

TGameServerLocation::TGameServerLocation() : path_(ProgramDir + "serverpath", "/") {}

int32_t TGameServerLocation::GetPort() const
{
    return ReadIntegerSetting(ProgramDir + "serverport", "666");
}

std::string TGameServerLocation::GetPath()
{
    return path_.Value();
}

} // namespace server
