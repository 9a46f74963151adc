// The answers the server gives to actions: the exact HTTP response each one writes on a
// web server connection, and the client's parser of response bodies. Created and written
// on the worker of the server connection that carries the request; parsed on the client's
// main thread. One thread at a time uses an answer.
#pragma once

#include "uGameDataChange.h"
#include "uGzip.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TWebServerConnection;

class TActionAnswer {
public:
    virtual ~TActionAnswer() = default;
    // The whole response, header and body, in one send.
    virtual void WriteResponse(TWebServerConnection& connection) const = 0;
};

// The response header every game answer begins with (200 OK, text/plain, closed after
// the body). A HEAD of a game action runs no rule and gets this alone.
std::string ActionAnswerHead();

// An answer with a data value after its first body line.
class TActionAnswer__Data : public TActionAnswer {
public:
    virtual void SetDataStr(const std::string& text) = 0;
};

// Body "ok".
class TActionAnswer_OK : public TActionAnswer {
public:
    void WriteResponse(TWebServerConnection& connection) const override;
};

// Body "login", then the new user's ID with no line break after it. With a session
// cookie the header also carries "Set-Cookie: <SessionCookie>".
class TActionAnswer_Login : public TActionAnswer__Data {
public:
    explicit TActionAnswer_Login(int32_t userID = 0, std::string sessionCookie = {})
        : UserID(userID), SessionCookie(std::move(sessionCookie))
    {
    }
    void WriteResponse(TWebServerConnection& connection) const override;
    // Strict integer conversion; an EConvertError goes to the caller.
    void SetDataStr(const std::string& text) override;

    int32_t UserID;
    std::string SessionCookie; // the Set-Cookie value; empty: no such header
};

// The text of a data answer's changes in pieces, one after the other; Owner keeps the
// bytes they point into. Deflated[i], where it is there and not null, is Pieces[i]
// compressed once for every answer that sends it (kept by Owner too).
struct TChangesText {
    std::vector<std::string_view> Pieces;
    std::vector<const TDeflated*> Deflated;
    std::shared_ptr<const void> Owner;
};

// The server replaces every logged-in user's pending changes by a snapshot of the world
// (a list that begins with the area record) this often; a client that has seen none for
// a few periods has been forgotten by the server.
constexpr uint32_t SnapshotPeriodMs = 5000;

// Body "data", then the change list's text. The list is shared: a list handed in from
// outside stays its giver's and lives as long as either holds it; a list parsed by
// SetDataStr is this answer's alone. The server derives its answer for a logged-in
// user, whose pending changes it keeps in a form of its own (ChangesText).
class TActionAnswer_Data : public TActionAnswer__Data {
public:
    explicit TActionAnswer_Data(std::shared_ptr<TGameDataChangeList> changes = nullptr)
        : Changes(std::move(changes))
    {
    }
    // Without changes: logs "ERROR: no changes set" and writes the first line only.
    // With Gzip the body goes out gzip-compressed (Content-Encoding: gzip).
    void WriteResponse(TWebServerConnection& connection) const override;
    // Drops the list held so far, then parses the text into a new list of its own.
    void SetDataStr(const std::string& text) override;

    std::shared_ptr<TGameDataChangeList> Changes;
    bool Gzip = false; // the request accepts gzip and the server compresses

protected:
    // The text of the changes to send, one line per record; none when there are none
    // to send (no list). By default the text of Changes. Compressed: the answer will be,
    // so pieces compressed once may come with it.
    virtual std::optional<TChangesText> ChangesText(bool compressed) const;
};

// Status 400; body "error", then the text with no line break after it. Only the
// client's parser creates these.
class TActionAnswer_Error : public TActionAnswer__Data {
public:
    explicit TActionAnswer_Error(std::string errorText = {}) : ErrorText(std::move(errorText)) {}
    void WriteResponse(TWebServerConnection& connection) const override;
    void SetDataStr(const std::string& text) override { ErrorText = text; }

    std::string ErrorText;
};

// The answer of a response body (line feeds dropped, the first line names the kind);
// an unknown kind logs "ERROR: unknown action answer (\"kind\")" and gives none. A data
// value that does not convert raises EConvertError and leaves no answer behind.
std::unique_ptr<TActionAnswer> ParseActionAnswer(const std::string& body);

// The display name ("OK", "Login", "Data", "Error"); "unknown" for anything else.
std::string ActionAnswerToStr(const TActionAnswer* answer);
