// Turns the user's input into actions for an action sink (the main interface's
// SendAction): key presses through the key definition files "key<code>" in ProgramDir,
// read anew at every press, and the menu's login and logout. Owned by the main window;
// main thread only.
#pragma once

#include "uActions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace client {

// The key definition files written when ProgramDir holds none, in this order.
struct TKeyDefinition {
    int32_t Code;
    const char* Definition;
};
inline constexpr TKeyDefinition DefaultKeyDefinitions[] = {
    {13, "u"}, {32, "f"}, {37, "m2"}, {38, "m0"}, {39, "m3"}, {40, "m1"},
};

class TInputDevice {
public:
    using TActionSink = std::function<void(std::unique_ptr<TAction> action)>;

    // Writes the default key definitions when no file of ProgramDir begins with "key".
    explicit TInputDevice(TActionSink onAction);

    void Login(const std::string& nickname);
    void Logout();
    // The action the key's definition names: "m<digit>" moves (a last character that is
    // not a digit raises EConvertError), "u" uses, "f" fires; anything else is logged.
    void KeyPressed(int32_t code);

    TActionSink OnAction;

private:
    void DoAction(std::unique_ptr<TAction> action) const;
};

// The key definition file of a key code: ProgramDir + "key" + code.
std::string KeyFileName(int32_t code);

} // namespace client
