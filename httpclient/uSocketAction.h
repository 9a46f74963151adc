// The commands and events that travel through a socket client's worker queue, told
// apart by their class. Created on the main thread (commands) or on the socket threads
// (events); whoever queues one hands it over to the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TSocketThread;

class TSocketAction {
public:
    virtual ~TSocketAction() = default;
};

// An action with a byte string (any byte value).
class TSocketAction__Data : public TSocketAction {
public:
    explicit TSocketAction__Data(std::string data);
    std::string Data;
};

// An action with a number.
class TSocketAction__Number : public TSocketAction {
public:
    explicit TSocketAction__Number(int32_t number);
    int32_t Number;
};

// Commands, handled on the worker.
class TSocketAction_Connect : public TSocketAction {};
class TSocketAction_Disconnect : public TSocketAction {};
class TSocketAction_SendData : public TSocketAction__Data {
public:
    using TSocketAction__Data::TSocketAction__Data;
};
// Never handled by the worker: taking it from the queue starts the next receive.
class TSocketAction_CheckState : public TSocketAction {};

// Events, handled on the main thread.
class TSocketAction_OnConnect : public TSocketAction {};
class TSocketAction_OnClosed : public TSocketAction {};
// A failed call's errno, or SocketError_Tls with the TLS failure's reason as Message.
class TSocketAction_OnError : public TSocketAction__Number {
public:
    explicit TSocketAction_OnError(int32_t number, std::string message = "");
    std::string Message;
};
class TSocketAction_OnDataArrival : public TSocketAction__Data {
public:
    using TSocketAction__Data::TSocketAction__Data;
};
class TSocketAction_OnSendComplete : public TSocketAction {};

// The socket client's handler, called by the worker and the receive thread with
// inMainThread false, and on the main thread, through the worker's delivery, with true.
using TSocketActionHandler = std::function<void(TSocketThread& worker, TSocketAction& action, bool inMainThread)>;
