// Qt's key codes turned into the Windows virtual-key codes that name the client's key
// definition files ("key13" for Enter, "key37" for the left arrow). A pure function,
// called by the client's main window on the main thread.
#pragma once

#include <Qt>

#include <cstdint>

namespace platform {

// The virtual-key code of a pressed key: Enter 13 (Return and keypad Enter), Space 32,
// arrows 37-40 (left, up, right, down), digits 48-57, letters 65-90, keypad digits
// 96-105 (with the keypad modifier), F1-F12 112-123, and the other common keys of a
// US keyboard. 0 for a key that has no such code.
int32_t VirtualKeyCode(int qtKey, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

} // namespace platform
