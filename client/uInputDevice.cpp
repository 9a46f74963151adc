/*
 * Each key press or menu request becomes one action object that the sink OnAction takes over. The
 * constructor writes default definitions if it finds none, and KeyPressed then depends on those
 * files: it looks up the pressed key's file and picks the action from its text.
 */
#include "uInputDevice.h"

#include "Convert.h"
#include "uClientSettings.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFileIO.h"
#include "uText.h"

#include <filesystem>

namespace client {

namespace {

bool AnyKeyDefinitionExists()
{
    // With the error_code an unreadable directory ends the loop instead of throwing, and then
    // counts as holding no definitions.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(ProgramDir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(settings::KeyFiles.Key, 0) == 0)
            return true;
    return false;
}

} // namespace

std::string KeyFileName(int32_t code)
{
    return ProgramDir + settings::KeyFiles.Key + std::to_string(code);
}

TInputDevice::TInputDevice(TActionSink onAction) : OnAction(std::move(onAction))
{
    // A single definition file is enough to keep the defaults from being written, so deleted keys
    // are not restored one by one.
    if (AnyKeyDefinitionExists())
        return;
    Log("no key definitions found, creating...");
    for (const TKeyDefinition& key : DefaultKeyDefinitions)
        WriteSetting(KeyFileName(key.Code), key.Definition);
}

void TInputDevice::Login(const std::string& nickname)
{
    DoAction(std::make_unique<TAction_Login>(nickname));
}

void TInputDevice::Logout()
{
    DoAction(std::make_unique<TAction_Logout>());
}

void TInputDevice::KeyPressed(int32_t code)
{
    const std::string file = KeyFileName(code);
    if (!FileExists(file)) {
        Log("ERROR: key " + std::to_string(code) + " not definied");
        return;
    }
    // Case and outer blanks do not matter: " M2 " becomes "m2", whose last character gives a move
    // with 2.
    const std::string definition = LowerCase(Trim(ReadSetting(file, "")));
    if (!definition.empty() && definition.front() == 'm')
        DoAction(std::make_unique<TAction_Move>(uint8_t(StrToInt(definition.substr(definition.size() - 1)))));
    else if (definition == "u")
        DoAction(std::make_unique<TAction_Use>());
    else if (definition == "f")
        DoAction(std::make_unique<TAction_Fire>());
    else
        Log("ERROR: bad definition of key " + std::to_string(code) + ": " + QuotableValue(definition));
}

void TInputDevice::DoAction(std::unique_ptr<TAction> action) const
{
    if (OnAction)
        OnAction(std::move(action));
}

} // namespace client
