// A gzip-coded answer body (Content-Encoding: gzip) inflated with zlib as its bytes arrive,
// in output pieces of at most OutputPieceBytes, so what an answer inflates to is bounded by
// the parser's body bound however small its compressed form. Pure: the answer parser of the
// web client feeds it on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct z_stream_s;

class TGzipBody {
public:
    static constexpr size_t OutputPieceBytes = 64 * 1024;
    // Takes one piece of the inflated body; false stops the inflating where it is.
    using TSink = std::function<bool(std::string_view piece)>;

    TGzipBody();
    ~TGzipBody();
    TGzipBody(const TGzipBody&) = delete;
    TGzipBody& operator=(const TGzipBody&) = delete;

    // Inflates the bytes, handing the output to the sink in order. False when the bytes
    // are no gzip stream (Reason says why) or bytes follow its end; false as well when
    // the sink stopped it.
    bool Feed(std::string_view bytes, const TSink& sink);
    // The gzip stream has reached its end (its trailer checked).
    bool Finished() const { return finished_; }
    const std::string& Reason() const { return reason_; }

private:
    std::unique_ptr<z_stream_s> stream_;
    bool finished_ = false;
    std::string reason_;
};
