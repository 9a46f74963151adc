#include "uGameServerLocation.h"

#include "uConsts.h"

#include <stdexcept>

namespace server {

TGameServerLocation::TGameServerLocation() : path_(ProgramDir + "serverpath", "/") {}

int32_t TGameServerLocation::GetPort() const
{
    return ReadIntegerSetting(ProgramDir + "serverport", "666");
}

std::string TGameServerLocation::GetPath()
{
    std::string path = path_.Value();
    if (path.size() > MaxPathBytes)
        throw std::runtime_error("a server path of " + std::to_string(path.size()) + " bytes (setting \"serverpath\", '" +
                                 QuotableValue(path) + "') is not allowed: at most " + std::to_string(MaxPathBytes) +
                                 " bytes");
    return path;
}

} // namespace server
