#include "uGameServerLocation.h"

#include "uConsts.h"
#include "uFileIO.h"

namespace server {

int32_t TGameServerLocation::GetPort() const
{
    return ReadIntegerSetting(ProgramDir + "serverport", "666");
}

std::string TGameServerLocation::GetPath() const
{
    return ReadSetting(ProgramDir + "serverpath", "/");
}

} // namespace server
