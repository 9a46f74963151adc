// The actions a user sends, and both directions of their wire form: the client program
// builds each action's request path and body, the server program decodes a request back
// into an action. Plain values, used by one thread at a time (the client's main thread,
// or the worker of the server connection that received the request).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TAction {
public:
    virtual ~TAction() = default;
    // The lower-case word that names the action in the request path.
    virtual std::string ActionWord() const = 0;
    // ActionWord() + "/" + UserID in decimal, e.g. move/3 or login/0.
    std::string GetRequestPath() const;

    int32_t UserID = 0; // 0 until the client stamps it; the server ignores it at login
};

// An action that carries one data value, sent as the request body of a POST.
class TAction__Data : public TAction {
public:
    virtual void SetDataStr(const std::string& text) = 0;
    virtual std::string GetDataStr() const = 0;
};

class TAction_Login : public TAction__Data {
public:
    explicit TAction_Login(std::string nickname = {}) : Nickname(std::move(nickname)) {}
    std::string ActionWord() const override { return "login"; }
    // The nickname, unchanged: no trimming, no decoding.
    void SetDataStr(const std::string& text) override { Nickname = text; }
    std::string GetDataStr() const override { return Nickname; }

    std::string Nickname;
};

class TAction_Logout : public TAction {
public:
    std::string ActionWord() const override { return "logout"; }
};

class TAction_Move : public TAction__Data {
public:
    // The directions that move something; other values are carried but move nothing.
    static constexpr uint8_t Up = 0;    // y - 1
    static constexpr uint8_t Down = 1;  // y + 1
    static constexpr uint8_t Left = 2;  // x - 1
    static constexpr uint8_t Right = 3; // x + 1

    explicit TAction_Move(uint8_t direction = Up) : Direction(direction) {}
    std::string ActionWord() const override { return "move"; }
    // Strict 32-bit integer conversion (EConvertError otherwise), low 8 bits kept:
    // "257" gives 1, "-1" gives 255.
    void SetDataStr(const std::string& text) override;
    std::string GetDataStr() const override { return std::to_string(Direction); }

    uint8_t Direction;
};

class TAction_Use : public TAction {
public:
    std::string ActionWord() const override { return "use"; }
};

class TAction_Fire : public TAction {
public:
    std::string ActionWord() const override { return "fire"; }
};

class TAction_GetData : public TAction {
public:
    std::string ActionWord() const override { return "data"; }
};

// The display name ("Login", "Move", ...); "unknown" for anything else, none included.
std::string ActionToStr(const TAction* action);

// The action of one request: pathRest is the target with the server path cut off its
// front, body the request body. The ID after the first "/" is converted first (an
// EConvertError goes to the caller); an unknown word logs "ERROR: bad action" and gives
// none.
std::unique_ptr<TAction> DecodeAction(const std::string& pathRest, const std::string& body);
