// The chunked transfer coding of an answer's body, decoded as its bytes arrive: chunk-size
// lines (extensions ignored), chunk data, the last chunk and its trailer lines (read and
// dropped). Lines are bounded as the answer's head lines are. Pure: the answer parser of
// the web client feeds it on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TChunkedBody {
public:
    enum class TState { Size, Data, DataEnd, Trailer, Done, Refused };
    // Takes one piece of the decoded body; false stops the decoding where it is.
    using TSink = std::function<bool(std::string_view piece)>;

    TChunkedBody(size_t maxLineBytes, int maxTrailerLines)
        : maxLineBytes_(maxLineBytes), maxTrailerLines_(maxTrailerLines)
    {
    }

    // Decodes the bytes, handing the chunks' data to the sink in order. Bytes after the
    // last chunk's trailer, and any bytes once Done or Refused, are left unread.
    void Feed(std::string_view bytes, const TSink& sink);

    TState State() const { return state_; }
    // Why the coding was refused ("" while it is not).
    const std::string& Reason() const { return reason_; }

private:
    void Refuse(const std::string& reason);
    // One complete line without its line end.
    void Line(const std::string& line);

    size_t maxLineBytes_;
    int maxTrailerLines_;
    TState state_ = TState::Size;
    std::string line_;  // bytes of the line being read
    uint64_t left_ = 0; // bytes of the current chunk still to come
    int trailerLines_ = 0;
    std::string reason_;
};
