// ParseActionAnswer, the client's parser of response bodies, then the answer written back
// by its own WriteResponse on a connection to a fake web server, parsed again, and a data
// answer's records applied to a world. The parser gives an answer, none, or a
// conversion error; the written answer parses to an equal one.
#include "FuzzSupport.h"

#include "Convert.h"
#include "RecordedSends.h"
#include "uActionAnswers.h"
#include "uGameData.h"
#include "uWebServerConnection.h"

#include <string>

namespace {

std::string Describe(const TActionAnswer& answer)
{
    std::string text = ActionAnswerToStr(&answer);
    if (auto* login = dynamic_cast<const TActionAnswer_Login*>(&answer))
        text += " " + std::to_string(login->UserID);
    else if (auto* error = dynamic_cast<const TActionAnswer_Error*>(&answer))
        text += " " + fuzz::Escaped(error->ErrorText);
    else if (auto* data = dynamic_cast<const TActionAnswer_Data*>(&answer))
        text += data->Changes ? " " + fuzz::Escaped(data->Changes->AsText()) : " without a list";
    return text;
}

// The body of the response the answer writes.
std::string WrittenBody(const TActionAnswer& answer)
{
    TRecordedSends server;
    TWebServerConnection connection(server, 1);
    answer.WriteResponse(connection);
    const std::string sent = server.Joined();
    const size_t end = sent.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos, "no header end in " + fuzz::Escaped(sent));
    return sent.substr(end + 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<TActionAnswer> answer;
    try {
        answer = ParseActionAnswer(body);
    } catch (const EConvertError&) {
        fuzz::FinishInput();
        return 0;
    }
    if (answer) {
        FUZZ_CHECK(ActionAnswerToStr(answer.get()) != "unknown", "an answer of no known kind");
        const std::unique_ptr<TActionAnswer> again = ParseActionAnswer(WrittenBody(*answer));
        FUZZ_CHECK(again && Describe(*again) == Describe(*answer),
                   Describe(*answer) + " came back as " + (again ? Describe(*again) : "none"));
        if (auto* dataAnswer = dynamic_cast<const TActionAnswer_Data*>(answer.get())) {
            FUZZ_CHECK(dataAnswer->Changes != nullptr, "a parsed data answer without a list");
            TGameData world;
            world.ApplyList(*dataAnswer->Changes);
        }
    }
    fuzz::FinishInput();
    return 0;
}
