// The server's request parser, TWebServerConnection::ReceiveData, on a fake web server:
// the input is fed once whole and once in random pieces. Both must give the same
// fields, the same events and the same way out (a request, a wait for more bytes, or a
// refusal), the parser never holds more than its limits allow, and a request it completes
// has no Transfer-Encoding and no two Content-Lengths that differ.
#include "FuzzSupport.h"

#include "Convert.h"
#include "RecordedSends.h"
#include "uText.h"
#include "uWebServerConnection.h"

#include <string>
#include <vector>

namespace {

// What one delivery of the bytes made of a connection.
struct Outcome {
    std::vector<std::string> events;
    std::string error; // how ReceiveData was left, if by an exception
    int32_t state = 0;
    std::string method, target, version, body;
    int32_t contentLength = 0;
    bool keepAlive = false;
    std::vector<std::string> headers;

    std::string Describe() const
    {
        std::string text = "state " + std::to_string(state) + " method " + fuzz::Escaped(method) + " target "
                           + fuzz::Escaped(target) + " version " + fuzz::Escaped(version) + " length "
                           + std::to_string(contentLength) + " body " + fuzz::Escaped(body) + " error " + error
                           + "\n";
        for (const auto& event : events)
            text += "  " + fuzz::Escaped(event) + "\n";
        return text;
    }
    bool operator==(const Outcome&) const = default;
};

Outcome Deliver(const std::vector<std::string>& pieces)
{
    TRecordedSends server;
    TWebServerConnection connection(server, 1);
    Outcome out;
    connection.OnRequestLine = [&](TWebServerConnection&) { out.events.push_back("line"); };
    server.OnRequestLine = [&](TWebServerConnection&) { out.events.push_back("server line"); };
    connection.OnNewHeader = [&](TWebServerConnection& c, TOneHeader& header) {
        FUZZ_CHECK(&header == c.Headers.Last(), "the event names another header");
        out.events.push_back("header " + header.Name + ": " + header.Value);
    };
    server.OnNewHeader = [&](TWebServerConnection&, TOneHeader&) { out.events.push_back("server header"); };
    connection.OnRequest = [&](TWebServerConnection& c) {
        FUZZ_CHECK(c.State == TWebServerConnection::TState::Complete,
                   "request raised before the state says complete");
        out.events.push_back("request");
    };
    server.OnRequest = [&](TWebServerConnection&) { out.events.push_back("server request"); };

    for (const std::string& piece : pieces) {
        try {
            connection.ReceiveData(piece);
        } catch (const ERequestRefused& e) {
            out.error = std::string("refused: ") + e.what();
            FUZZ_CHECK(connection.Buffer.empty(), "a refused request keeps its bytes");
            break;
        } catch (const EConvertError& e) {
            out.error = std::string("convert: ") + e.what();
            break;
        }
        // Between deliveries the parser holds at most one unfinished line.
        FUZZ_CHECK(connection.Buffer.size() <= HttpRequestLimits::MaxLineBytes,
                   std::to_string(connection.Buffer.size()) + " bytes buffered");
    }
    FUZZ_CHECK(connection.Headers.Count() <= HttpRequestLimits::MaxHeaderLines,
               std::to_string(connection.Headers.Count()) + " headers kept");
    FUZZ_CHECK(connection.ContentLength <= HttpRequestLimits::MaxContentLength,
               std::to_string(connection.ContentLength));
    if (connection.State == TWebServerConnection::TState::Complete) {
        FUZZ_CHECK(int64_t(connection.Body.size()) == std::max<int32_t>(connection.ContentLength, 0),
                   "body of " + std::to_string(connection.Body.size()) + " bytes");
        // A complete request is sized one way only: no Transfer-Encoding, one length.
        for (int i = 1; i <= connection.Headers.Count(); ++i) {
            const TOneHeader& header = *connection.Headers.Items(i);
            const std::string name = UpperCase(header.Name);
            FUZZ_CHECK(name != "TRANSFER-ENCODING", "a request with a Transfer-Encoding completed");
            if (name == "CONTENT-LENGTH")
                FUZZ_CHECK(StrToInt(header.Value) == connection.ContentLength,
                           "Content-Length " + fuzz::Escaped(header.Value) + " beside "
                               + std::to_string(connection.ContentLength));
        }
    } else
        FUZZ_CHECK(int64_t(connection.Body.size()) < std::max<int32_t>(connection.ContentLength, 1),
                   "an incomplete body as long as its length");

    out.state = int32_t(connection.State);
    out.method = connection.Method;
    out.target = connection.Target;
    out.version = connection.Version;
    out.body = connection.Body;
    out.contentLength = connection.ContentLength;
    out.keepAlive = connection.KeepAlive;
    out.headers = fuzz::HeaderLines(connection.Headers);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const Outcome whole = Deliver({bytes});
    const Outcome pieces = Deliver(fuzz::Pieces(bytes, 16));
    FUZZ_CHECK(whole == pieces, "whole:\n" + whole.Describe() + "in pieces:\n" + pieces.Describe());
    fuzz::FinishInput();
    return 0;
}
