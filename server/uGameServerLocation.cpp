/*
 * Looks the port up by its setting at each call, but keeps one cached setting for the path, whose
 * length is checked before it is handed out.
 */
#include "uGameServerLocation.h"

#include "uServerSettings.h"

#include <stdexcept>

namespace server {

TGameServerLocation::TGameServerLocation()
    : path_(SettingFile(settings::ServerPath), *settings::ServerPath.Default)
{
}

int32_t TGameServerLocation::GetPort() const
{
    return ReadInteger(settings::ServerPort);
}

std::string TGameServerLocation::GetPath()
{
    // One local copy, so the length checked is that of the text returned: 1024 bytes pass, 1025
    // raise.
    std::string path = path_.Value();
    if (path.size() > MaxPathBytes)
        throw std::runtime_error("a server path of " + std::to_string(path.size()) + " bytes (setting \""
                                 + settings::ServerPath.Key + "\", '" + QuotableValue(path)
                                 + "') is not allowed: at most " + std::to_string(MaxPathBytes) + " bytes");
    return path;
}

} // namespace server
