#include "TlsClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

namespace platform {

namespace {

// Bytes taken from the socket by one receive while the session wants more.
constexpr int CipherReceiveBytes = 16 * 1024;

struct TContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TContext = std::unique_ptr<SSL_CTX, TContextFree>;

// The reason of the last OpenSSL error on this thread, and the queue emptied.
std::string OpenSslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

bool IsIpAddress(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// A client context that verifies the server against the system's store and the CA file;
// nullptr and the reason when the file cannot be used.
TContext MakeContext(const std::string& caFile, std::string& error)
{
    TContext context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        error = "TLS is not available: " + OpenSslReason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
        ERR_clear_error(); // no system store: only the CA file is trusted then
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
        error = "the CA file \"" + caFile + "\" cannot be used: " + OpenSslReason();
        return nullptr;
    }
    return context;
}

// One context per CA file for the whole process (a context is safe to share once made):
// the system's store is read once, not at every connection.
SSL_CTX* SharedContext(const std::string& caFile, std::string& error)
{
    static std::mutex mutex;
    static std::map<std::string, TContext> contexts;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = contexts.find(caFile);
    if (found == contexts.end()) {
        TContext context = MakeContext(caFile, error);
        if (!context)
            return nullptr;
        found = contexts.emplace(caFile, std::move(context)).first;
    }
    return found->second.get();
}

} // namespace

std::string CheckCaFile(const std::string& path)
{
    std::string error;
    MakeContext(path, error);
    return error;
}

// One TLS connection: the OpenSSL session between two memory buffers, whose cipher bytes
// this component moves to and from the TCP client.
struct TTlsClient::TSession {
    SSL* Ssl = nullptr;
    BIO* Incoming = nullptr; // cipher bytes received, for the session to read
    BIO* Outgoing = nullptr; // cipher bytes the session wrote, to be sent
    std::string Host;
    std::atomic<bool> Ready{false}; // the handshake verified the server
    std::mutex Lock;                // guards the session's OpenSSL state
    std::mutex SendLock;            // keeps the order of what is taken from Outgoing and sent

    ~TSession() { SSL_free(Ssl); } // frees both buffers too

    // Moves what the session has written into bytes; under Lock.
    std::string TakeOutgoing()
    {
        std::string bytes(size_t(BIO_ctrl_pending(Outgoing)), '\0');
        if (!bytes.empty())
            bytes.resize(size_t(std::max(0, BIO_read(Outgoing, bytes.data(), int(bytes.size())))));
        return bytes;
    }
};

TTlsClient::TTlsClient()
{
    // The TCP client's own events: a failed call is reported as it is; its connect and
    // sends are reported by this component, which knows when the TLS ones are done.
    TTcpClientNotifications tcp;
    tcp.OnError = [this](int error) {
        if (const auto onError = Notifications().OnError)
            onError(error);
    };
    tcp_.SetNotifications(std::move(tcp));
}

TTlsClient::~TTlsClient()
{
    Close();
}

bool TTlsClient::Connected() const
{
    const std::shared_ptr<TSession> session = CurrentSession();
    return tcp_.Connected() && (!session || session->Ready);
}

void TTlsClient::SetTls(std::optional<TTlsOptions> options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = std::move(options);
}

void TTlsClient::SetNotifications(TTlsClientNotifications notifications)
{
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_ = std::move(notifications);
}

TTlsClientNotifications TTlsClient::Notifications() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

std::shared_ptr<TTlsClient::TSession> TTlsClient::CurrentSession() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

void TTlsClient::TlsFailed(const std::string& reason)
{
    tcp_.Disconnect();
    if (const auto onTlsError = Notifications().OnTlsError)
        onTlsError(reason);
}

bool TTlsClient::Flush(TSession& session)
{
    std::lock_guard<std::mutex> sending(session.SendLock);
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(session.Lock);
        bytes = session.TakeOutgoing();
    }
    for (size_t done = 0; done < bytes.size();) {
        const int sent = tcp_.SendBuf(bytes.data() + done, int(bytes.size() - done));
        if (sent < 0)
            return false;
        done += size_t(sent);
    }
    return true;
}

bool TTlsClient::Connect()
{
    std::optional<TTlsOptions> options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options = options_;
        session_.reset();
    }
    if (!tcp_.Connect())
        return false;
    if (options) {
        auto session = std::make_shared<TSession>();
        session->Host = tcp_.RemoteHost();
        std::string error;
        SSL_CTX* context = SharedContext(options->CaFile, error);
        if (!context) {
            TlsFailed(error);
            return false;
        }
        session->Ssl = SSL_new(context);
        session->Incoming = BIO_new(BIO_s_mem());
        session->Outgoing = BIO_new(BIO_s_mem());
        if (!session->Ssl || !session->Incoming || !session->Outgoing) {
            BIO_free(session->Incoming);
            BIO_free(session->Outgoing);
            TlsFailed("TLS is not available: " + OpenSslReason());
            return false;
        }
        SSL_set_bio(session->Ssl, session->Incoming, session->Outgoing);
        SSL_set_connect_state(session->Ssl);
        // The name the certificate must carry; a name (never an address) is sent as SNI.
        const bool byAddress = IsIpAddress(session->Host);
        const bool named =
            byAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->Ssl), session->Host.c_str()) == 1
                      : SSL_set1_host(session->Ssl, session->Host.c_str()) == 1
                            && SSL_set_tlsext_host_name(session->Ssl, session->Host.c_str()) == 1;
        if (!named) {
            TlsFailed("the server name \"" + session->Host + "\" cannot be checked: " + OpenSslReason());
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            session_ = session;
        }
        for (;;) {
            int result;
            int error;
            {
                std::lock_guard<std::mutex> lock(session->Lock);
                result = SSL_do_handshake(session->Ssl);
                error = SSL_get_error(session->Ssl, result);
            }
            if (!Flush(*session))
                return false;
            if (result == 1)
                break;
            if (error == SSL_ERROR_WANT_READ) {
                char buffer[CipherReceiveBytes];
                const int count = tcp_.ReceiveBuf(buffer, CipherReceiveBytes);
                if (count < 0)
                    return false;
                if (count == 0) {
                    TlsFailed("the server " + session->Host + " closed the connection during the TLS handshake");
                    return false;
                }
                std::lock_guard<std::mutex> lock(session->Lock);
                BIO_write(session->Incoming, buffer, count);
                continue;
            }
            const long verified = SSL_get_verify_result(session->Ssl);
            if (verified != X509_V_OK) {
                ERR_clear_error();
                TlsFailed("the server's certificate for " + session->Host
                          + " does not verify: " + X509_verify_cert_error_string(verified));
            } else {
                TlsFailed("the TLS handshake with " + session->Host + " failed: " + OpenSslReason());
            }
            return false;
        }
        session->Ready = true;
    }
    if (const auto onConnected = Notifications().OnConnected)
        onConnected();
    return true;
}

void TTlsClient::Disconnect()
{
    tcp_.Disconnect();
}

int TTlsClient::SendBuf(const char* data, int size)
{
    const std::shared_ptr<TSession> session = CurrentSession();
    int sent;
    if (!session) {
        sent = tcp_.SendBuf(data, size);
    } else {
        if (!session->Ready) {
            if (const auto onError = Notifications().OnError)
                onError(ENOTCONN);
            return -1;
        }
        {
            std::lock_guard<std::mutex> sending(session->SendLock);
            std::lock_guard<std::mutex> lock(session->Lock);
            // A memory buffer takes every byte: the write is whole.
            if (size > 0 && SSL_write(session->Ssl, data, size) <= 0) {
                TlsFailed("the TLS connection to " + session->Host + " failed: " + OpenSslReason());
                return -1;
            }
        }
        sent = Flush(*session) ? size : -1;
    }
    if (sent < 0)
        return -1;
    if (const auto onSending = Notifications().OnSending)
        onSending(sent);
    return sent;
}

int TTlsClient::ReceiveBuf(char* buffer, int size)
{
    const std::shared_ptr<TSession> session = CurrentSession();
    if (!session)
        return tcp_.ReceiveBuf(buffer, size);
    for (;;) {
        int result;
        int error;
        bool toSend;
        {
            std::lock_guard<std::mutex> lock(session->Lock);
            result = SSL_read(session->Ssl, buffer, size);
            error = SSL_get_error(session->Ssl, result);
            toSend = BIO_ctrl_pending(session->Outgoing) > 0;
        }
        // Reading may make the session answer (a key update): that goes out first.
        if (toSend && !Flush(*session))
            return -1;
        if (result > 0)
            return result;
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0; // the server's orderly TLS close
        if (error != SSL_ERROR_WANT_READ) {
            TlsFailed("the TLS connection to " + session->Host + " failed: " + OpenSslReason());
            return -1;
        }
        char cipher[CipherReceiveBytes];
        const int count = tcp_.ReceiveBuf(cipher, CipherReceiveBytes);
        if (count <= 0)
            return count; // closed (a close without TLS's own counts as a close) or failed
        std::lock_guard<std::mutex> lock(session->Lock);
        BIO_write(session->Incoming, cipher, count);
    }
}

void TTlsClient::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notifications_ = {};
    }
    tcp_.Close();
}

} // namespace platform
