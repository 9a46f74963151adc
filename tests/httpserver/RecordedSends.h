// A web server side with no socket, for tests of what one connection writes: it keeps
// every send apart, with where each of its pieces was read from, and the clients it was
// asked to end. Used by the request parser, answer, change journal and web client page
// tests and by the parser fuzz targets; one thread.
#pragma once

#include "uWebServerConnection.h"

#include <string>
#include <vector>

// One send of a connection: its bytes, and where each of its pieces was read from.
struct TSend {
    std::string Bytes;
    std::vector<const char*> From;

    // What follows the header's blank line.
    std::string Body() const { return Bytes.substr(Bytes.find("\r\n\r\n") + 4); }
};

class TRecordedSends : public TWebServerBase {
public:
    void SendToClient(int64_t, std::span<const std::string_view> pieces) override
    {
        TSend& send = Sends.emplace_back();
        for (const std::string_view piece : pieces) {
            send.Bytes += piece;
            send.From.push_back(piece.data());
        }
    }
    void DisconnectClient(int64_t clientID) override { Disconnected.push_back(clientID); }

    // The bytes of each send, in order.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const TSend& send : Sends)
            texts.push_back(send.Bytes);
        return texts;
    }

    // The bytes of every send, one after the other.
    std::string Joined() const
    {
        std::string joined;
        for (const TSend& send : Sends)
            joined += send.Bytes;
        return joined;
    }

    std::vector<TSend> Sends;
    std::vector<int64_t> Disconnected;
};
