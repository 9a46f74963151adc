/*
 * Turns actions into request paths and requests back into actions. Decoding splits the path at its
 * first slash, converts the ID, picks the class by the word, lets the classes with data read the
 * body, and stamps the ID last.
 */
#include "uActions.h"

#include "Convert.h"
#include "uDebugForm.h"
#include "uText.h"

std::string TAction::GetRequestPath() const
{
    return ActionWord() + "/" + std::to_string(UserID);
}

void TAction_Move::SetDataStr(const std::string& text)
{
    // A failed conversion throws before the assignment, so Direction keeps its old value.
    Direction = static_cast<uint8_t>(StrToInt(text));
}

std::string ActionToStr(const TAction* action)
{
    // dynamic_cast of a null pointer yields null, so a null action passes every test and needs no
    // check of its own.
    if (dynamic_cast<const TAction_Login*>(action))
        return "Login";
    if (dynamic_cast<const TAction_Logout*>(action))
        return "Logout";
    if (dynamic_cast<const TAction_Move*>(action))
        return "Move";
    if (dynamic_cast<const TAction_Use*>(action))
        return "Use";
    if (dynamic_cast<const TAction_Fire*>(action))
        return "Fire";
    if (dynamic_cast<const TAction_GetData*>(action))
        return "GetData";
    return "unknown";
}

std::unique_ptr<TAction> DecodeAction(const std::string& pathRest, const std::string& body)
{
    const size_t slash = pathRest.find('/');
    // Decoding goes on with an empty word: "5" converts to ID 5 and then ends as a bad action,
    // with two log lines.
    if (slash == std::string::npos)
        Log("ERROR: no ID found in HttpRequest");
    const int32_t id = StrToInt(slash == std::string::npos ? pathRest : pathRest.substr(slash + 1));
    const std::string word = slash == std::string::npos ? "" : LowerCase(pathRest.substr(0, slash));

    std::unique_ptr<TAction> action;
    if (word == "login") {
        auto login = std::make_unique<TAction_Login>();
        login->SetDataStr(body);
        action = std::move(login);
    } else if (word == "logout") {
        action = std::make_unique<TAction_Logout>();
    } else if (word == "move") {
        auto move = std::make_unique<TAction_Move>();
        // If this throws, the unique_ptr frees the half-built action.
        move->SetDataStr(body);
        action = std::move(move);
    } else if (word == "use") {
        action = std::make_unique<TAction_Use>();
    } else if (word == "fire") {
        action = std::make_unique<TAction_Fire>();
    } else if (word == "data") {
        action = std::make_unique<TAction_GetData>();
    } else {
        Log("ERROR: bad action");
        return nullptr;
    }
    action->UserID = id;
    return action;
}
