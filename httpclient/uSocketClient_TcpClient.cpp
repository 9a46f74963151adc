#include "uSocketClient_TcpClient.h"

#include "Convert.h"
#include "TlsClient.h"
#include "uText.h"
#include "uDebugForm.h"
#include "uSocketThread.h"

#include <atomic>

// What the socket threads and this object share: the TCP component and the handler.
struct TSocketClient_TcpClient::TState {
    platform::TTlsClient Tcp;
    std::atomic<bool> Released{false};
    // Main thread only: the object whose events are raised (nullptr after Shutdown)
    // and the worker of the current connection.
    TSocketClient* Owner = nullptr;
    std::shared_ptr<TSocketThread> Worker;

    void HandleAction(TSocketThread& worker, TSocketAction& action, bool inMainThread);
    void HandleOnWorker(TSocketThread& worker, TSocketAction& action);
    void HandleOnMainThread(TSocketThread& worker, TSocketAction& action);
    void Receive(TSocketThread& worker);
};

void TSocketClient_TcpClient::TState::HandleAction(TSocketThread& worker, TSocketAction& action, bool inMainThread)
{
    if (Released)
        return;
    if (inMainThread)
        HandleOnMainThread(worker, action);
    else
        HandleOnWorker(worker, action);
}

void TSocketClient_TcpClient::TState::HandleOnWorker(TSocketThread& worker, TSocketAction& action)
{
    if (dynamic_cast<TSocketAction_Connect*>(&action)) {
        // A worker wound down by a later Connect does not open a connection of its own.
        if (!worker.Retired())
            Tcp.Connect();
    } else if (dynamic_cast<TSocketAction_Disconnect*>(&action)) {
        Tcp.Disconnect();
    } else if (auto* send = dynamic_cast<TSocketAction_SendData*>(&action)) {
        Tcp.SendBuf(send->Data.data(), int(send->Data.size()));
    } else if (dynamic_cast<TSocketAction_CheckState*>(&action)) {
        Receive(worker);
    } else {
        worker.DeliverToMainThread();
    }
}

void TSocketClient_TcpClient::TState::Receive(TSocketThread& worker)
{
    char buffer[ReceiveBufferSize];
    const int count = Tcp.ReceiveBuf(buffer, ReceiveBufferSize);
    if (count > 0) {
        worker.AddAction(std::make_unique<TSocketAction_OnDataArrival>(std::string(buffer, size_t(count))));
        worker.AddAction(std::make_unique<TSocketAction_CheckState>());
        return;
    }
    // The peer closed the connection, or the receive failed and the component has
    // queued its OnError: either way the connection ends here, once, as a close.
    Tcp.Disconnect();
    worker.AddAction(std::make_unique<TSocketAction_OnClosed>());
}

void TSocketClient_TcpClient::TState::HandleOnMainThread(TSocketThread& worker, TSocketAction& action)
{
    // After Shutdown, and for a worker of an earlier connection, nothing is delivered.
    if (!Owner || Worker.get() != &worker)
        return;
    // Each event is copied before it is raised: its handler may destroy the owner.
    TSocketClient& owner = *Owner;
    if (dynamic_cast<TSocketAction_OnConnect*>(&action)) {
        if (const auto event = owner.OnConnect)
            event();
    } else if (dynamic_cast<TSocketAction_OnClosed*>(&action)) {
        worker.Terminate();
        if (const auto event = owner.OnClosed)
            event();
    } else if (auto* error = dynamic_cast<TSocketAction_OnError*>(&action)) {
        if (const auto event = owner.OnError)
            event(error->Number, error->Message);
    } else if (auto* data = dynamic_cast<TSocketAction_OnDataArrival*>(&action)) {
        if (const auto event = owner.OnDataArrival)
            event(data->Data, Tcp.RemoteHost());
    } else if (dynamic_cast<TSocketAction_OnSendComplete*>(&action)) {
        if (const auto event = owner.OnSendComplete)
            event();
    } else {
        Log("ERROR: unknown TSocketAction");
    }
}

TSocketClient_TcpClient::TSocketClient_TcpClient() : state_(std::make_shared<TState>())
{
    state_->Owner = this;
    // The notifications fire on the socket thread that made the call and queue the
    // event on that thread's worker.
    platform::TTlsClientNotifications notifications;
    notifications.OnConnected = [] {
        if (TSocketThread* worker = TSocketThread::OfThisThread()) {
            worker->AddAction(std::make_unique<TSocketAction_OnConnect>());
            worker->AddAction(std::make_unique<TSocketAction_CheckState>());
        }
    };
    notifications.OnSending = [](int) {
        if (TSocketThread* worker = TSocketThread::OfThisThread())
            worker->AddAction(std::make_unique<TSocketAction_OnSendComplete>());
    };
    notifications.OnError = [](int error) {
        if (TSocketThread* worker = TSocketThread::OfThisThread())
            worker->AddAction(std::make_unique<TSocketAction_OnError>(error));
    };
    notifications.OnTlsError = [](const std::string& reason) {
        if (TSocketThread* worker = TSocketThread::OfThisThread())
            worker->AddAction(std::make_unique<TSocketAction_OnError>(SocketError_Tls, reason));
    };
    state_->Tcp.SetNotifications(std::move(notifications));
}

TSocketClient_TcpClient::~TSocketClient_TcpClient()
{
    Shutdown();
    state_->Worker.reset();
}

uint8_t TSocketClient_TcpClient::GetState()
{
    return !state_->Released && state_->Tcp.Connected() ? SocketState_Connected : SocketState_NotConnected;
}

std::string TSocketClient_TcpClient::GetLocalHost()
{
    return state_->Tcp.LocalHost();
}

int32_t TSocketClient_TcpClient::GetLocalPort()
{
    return StrToInt(state_->Tcp.LocalPort());
}

std::string TSocketClient_TcpClient::GetRemoteHost()
{
    return state_->Tcp.RemoteHost();
}

int32_t TSocketClient_TcpClient::GetRemotePort()
{
    return StrToInt(state_->Tcp.RemotePort());
}

void TSocketClient_TcpClient::Shutdown()
{
    if (state_->Released)
        return;
    state_->Released = true;
    state_->Owner = nullptr;
    // Closing the component first makes a blocked connect, send or receive return.
    state_->Tcp.Close();
    if (state_->Worker)
        state_->Worker->Terminate();
}

void TSocketClient_TcpClient::SetScheme(const std::string& scheme, const std::string& caFile)
{
    if (LowerCase(scheme) == "https")
        state_->Tcp.SetTls(platform::TTlsOptions{caFile});
    else
        state_->Tcp.SetTls(std::nullopt);
}

void TSocketClient_TcpClient::Connect(const std::string& host, int32_t port)
{
    if (state_->Released)
        return;
    state_->Tcp.SetRemoteHost(host);
    state_->Tcp.SetRemotePort(std::to_string(port));
    std::shared_ptr<TSocketThread> previous = std::move(state_->Worker);
    if (previous) {
        previous->AddAction(std::make_unique<TSocketAction_Disconnect>());
        previous->Retire();
    }
    TSocketActionHandler handler = [state = state_](TSocketThread& worker, TSocketAction& action,
                                                    bool inMainThread) {
        state->HandleAction(worker, action, inMainThread);
    };
    state_->Worker = TSocketThread::Start(std::move(handler), std::move(previous));
    state_->Worker->AddAction(std::make_unique<TSocketAction_Connect>());
}

void TSocketClient_TcpClient::Disconnect()
{
    if (!state_->Released && state_->Tcp.Connected() && state_->Worker)
        state_->Worker->AddAction(std::make_unique<TSocketAction_Disconnect>());
}

void TSocketClient_TcpClient::SendData(const std::string& bytes)
{
    if (!state_->Released && state_->Worker)
        state_->Worker->AddAction(std::make_unique<TSocketAction_SendData>(bytes));
}
