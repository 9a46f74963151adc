#include "uActionAnswers.h"

#include "Convert.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uText.h"
#include "uWebServerConnection.h"

#include <deque>

namespace {

std::string Header(int32_t statusCode, const std::string& reason, const TWebClient_Header* extraHeaders = nullptr)
{
    return TWebServerConnection::ResponseHeader("HTTP/1.1", statusCode, reason, "text/plain", -1, "", extraHeaders,
                                                false);
}

// The header of every answer, followed by the body's first line (its kind).
std::string Head(int32_t statusCode, const std::string& reason, const std::string& kind,
                 const TWebClient_Header* extraHeaders = nullptr)
{
    return Header(statusCode, reason, extraHeaders) + kind + CRLF;
}

// Of the parts of an answer that were not compressed for every reader, the ones up to
// this size go as they are (framed as stored blocks, read in place): the parts of the
// journal's segments at the ends of the user's range. Larger ones, such as a user's
// first snapshot, are compressed for the answer.
constexpr size_t MaxStoredPieceBytes = 8 * 1024;

// The header, then the body (its kind and the text's pieces) as one gzip body, with no
// copy of the pieces sent as they are or compressed once for every reader. Owned keeps
// what is made here.
std::vector<std::string_view> GzipPieces(std::string_view header, std::string_view kind, const TChangesText* text,
                                         std::deque<std::string>& owned)
{
    const size_t count = text ? text->Pieces.size() : 0;
    std::vector<std::string_view> out;
    out.reserve(2 * (count + 1) + 3); // a piece sent as it is goes with its block's header
    out.push_back(header);
    out.push_back(TGzipSum::Header());
    TGzipSum sum;
    const auto add = [&](std::string_view piece, const TDeflated* shared) {
        if (shared) {
            sum.Add(*shared);
            out.push_back(shared->Bytes);
        } else if (piece.size() > MaxStoredPieceBytes) {
            TDeflated made = Deflated(piece, GzipLevels::OneAnswer);
            sum.Add(made);
            out.push_back(owned.emplace_back(std::move(made.Bytes)));
        } else if (!piece.empty()) {
            TStored stored = Stored(piece);
            sum.Add(stored.Crc, stored.Length);
            for (size_t block = 0; block < stored.Headers.size(); ++block) {
                out.push_back(owned.emplace_back(std::move(stored.Headers[block])));
                out.push_back(piece.substr(block * TStored::MaxStoredBytes, TStored::MaxStoredBytes));
            }
        }
    };
    add(kind, nullptr);
    for (size_t i = 0; i < count; ++i)
        add(text->Pieces[i], i < text->Deflated.size() ? text->Deflated[i] : nullptr);
    out.push_back(owned.emplace_back(sum.Trailer()));
    return out;
}

} // namespace

std::string ActionAnswerHead()
{
    return TWebServerConnection::ResponseHeader("HTTP/1.1", 200, "OK", "text/plain", -1, "", nullptr, false);
}

void TActionAnswer_OK::WriteResponse(TWebServerConnection& connection) const
{
    connection.SendText(Head(200, "OK", "ok"));
}

void TActionAnswer_Login::WriteResponse(TWebServerConnection& connection) const
{
    if (SessionCookie.empty()) {
        connection.SendText(Head(200, "OK", "login") + std::to_string(UserID));
        return;
    }
    TWebClient_Header cookie;
    cookie.Add(NewOneHeader("Set-Cookie", SessionCookie));
    connection.SendText(Head(200, "OK", "login", &cookie) + std::to_string(UserID));
}

void TActionAnswer_Login::SetDataStr(const std::string& text)
{
    UserID = StrToInt(text);
}

void TActionAnswer_Data::WriteResponse(TWebServerConnection& connection) const
{
    std::optional<TChangesText> text = ChangesText(Gzip);
    if (!text)
        Log("ERROR: no changes set");
    if (!Gzip) {
        const std::string head = Head(200, "OK", "data");
        if (!text) {
            connection.SendText(head);
            return;
        }
        text->Pieces.insert(text->Pieces.begin(), head);
        connection.Send(text->Pieces);
        return;
    }
    TWebClient_Header encoding;
    encoding.Add(NewOneHeader("Content-Encoding", "gzip"));
    encoding.Add(NewOneHeader("Vary", "Accept-Encoding"));
    const std::string header = Header(200, "OK", &encoding);
    const std::string kind = std::string("data") + CRLF;
    std::deque<std::string> owned;
    const std::vector<std::string_view> pieces = GzipPieces(header, kind, text ? &*text : nullptr, owned);
    connection.Send(pieces);
}

std::optional<TChangesText> TActionAnswer_Data::ChangesText(bool) const
{
    if (!Changes)
        return std::nullopt;
    auto text = std::make_shared<const std::string>(Changes->AsText());
    return TChangesText{{*text}, {}, text};
}

void TActionAnswer_Data::SetDataStr(const std::string& text)
{
    Changes.reset(); // a parse error leaves no list, never the old one
    Changes = std::make_shared<TGameDataChangeList>(text);
}

void TActionAnswer_Error::WriteResponse(TWebServerConnection& connection) const
{
    connection.SendText(Head(400, "ERROR", "error") + ErrorText);
}

std::unique_ptr<TActionAnswer> ParseActionAnswer(const std::string& body)
{
    std::string text = body;
    std::erase(text, '\n');
    const size_t cr = text.find('\r');
    const std::string kind = cr == std::string::npos ? "" : LowerCase(text.substr(0, cr));
    const std::string rest = cr == std::string::npos ? text : text.substr(cr + 1);

    std::unique_ptr<TActionAnswer> answer;
    if (kind == "ok")
        answer = std::make_unique<TActionAnswer_OK>();
    else if (kind == "login")
        answer = std::make_unique<TActionAnswer_Login>();
    else if (kind == "data")
        answer = std::make_unique<TActionAnswer_Data>();
    else if (kind == "error")
        answer = std::make_unique<TActionAnswer_Error>();
    else {
        Log("ERROR: unknown action answer (\"" + kind + "\")");
        return nullptr;
    }
    if (auto* withData = dynamic_cast<TActionAnswer__Data*>(answer.get()))
        withData->SetDataStr(rest);
    return answer;
}

std::string ActionAnswerToStr(const TActionAnswer* answer)
{
    if (dynamic_cast<const TActionAnswer_OK*>(answer))
        return "OK";
    if (dynamic_cast<const TActionAnswer_Login*>(answer))
        return "Login";
    if (dynamic_cast<const TActionAnswer_Data*>(answer))
        return "Data";
    if (dynamic_cast<const TActionAnswer_Error*>(answer))
        return "Error";
    return "unknown";
}
