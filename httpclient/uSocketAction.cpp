/*
 * Stores the payload of the actions, moving strings in, so that an action owns its bytes while
 * queued.
 */
#include "uSocketAction.h"

TSocketAction__Data::TSocketAction__Data(std::string data) : Data(std::move(data)) {}

TSocketAction__Number::TSocketAction__Number(int32_t number) : Number(number) {}

TSocketAction_OnError::TSocketAction_OnError(int32_t number, std::string message)
    : TSocketAction__Number(number), Message(std::move(message))
{
}
