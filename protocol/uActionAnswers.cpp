#include "uActionAnswers.h"

#include "Convert.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uText.h"
#include "uWebServerConnection.h"

namespace {

// The header of every answer, followed by the body's first line (its kind).
std::string Head(int32_t statusCode, const std::string& reason, const std::string& kind,
                 const TWebClient_Header* extraHeaders = nullptr)
{
    return TWebServerConnection::ResponseHeader("HTTP/1.1", statusCode, reason, "text/plain", -1,
                                                "", extraHeaders, false)
           + kind + CRLF;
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
    const std::string head = Head(200, "OK", "data");
    std::optional<TChangesText> text = ChangesText();
    if (!text) {
        connection.SendText(head);
        Log("ERROR: no changes set");
        return;
    }
    text->Pieces.insert(text->Pieces.begin(), head);
    connection.Send(text->Pieces);
}

std::optional<TChangesText> TActionAnswer_Data::ChangesText() const
{
    if (!Changes)
        return std::nullopt;
    auto text = std::make_shared<const std::string>(Changes->AsText());
    return TChangesText{{*text}, text};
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
