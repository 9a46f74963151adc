/*
 * Inflates one gzip stream fed in pieces of any size, keeping zlib's state between the calls and
 * passing the output on through a fixed buffer on the stack. The first failure is kept as the
 * reason and makes each later Feed fail at once, whereas a sink that returns false leaves no
 * reason behind.
 */
#include "uGzipBody.h"

#include <zlib.h>

#include <stdexcept>

namespace {

// zlib's window bits for a gzip stream only (not zlib's own format).
constexpr int GzipWindowBits = 16 + MAX_WBITS;

} // namespace

TGzipBody::TGzipBody() : stream_(std::make_unique<z_stream_s>())
{
    if (inflateInit2(stream_.get(), GzipWindowBits) != Z_OK)
        throw std::runtime_error("zlib could not start inflating");
}

TGzipBody::~TGzipBody()
{
    inflateEnd(stream_.get());
}

bool TGzipBody::Feed(std::string_view bytes, const TSink& sink)
{
    if (!reason_.empty())
        return false;
    if (bytes.empty())
        return true;
    if (finished_) {
        reason_ = "bytes after the end of the gzip body";
        return false;
    }
    z_stream& z = *stream_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    char out[OutputPieceBytes];
    // A full output buffer (avail_out 0) can leave output inside zlib although all input is taken,
    // so the loop then runs once more. Z_BUF_ERROR with nothing produced only means that zlib
    // waits for more input.
    while (z.avail_in > 0 || z.avail_out == 0) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = uInt(sizeof out);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof out - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            reason_ = std::string("a gzip body that does not inflate (") + (z.msg ? z.msg : "zlib error") + ")";
            return false;
        }
        if (produced > 0 && !sink(std::string_view(out, produced)))
            return false;
        if (rc == Z_STREAM_END) {
            finished_ = true;
            if (z.avail_in > 0) {
                reason_ = "bytes after the end of the gzip body";
                return false;
            }
            return true;
        }
        if (rc == Z_BUF_ERROR && produced == 0)
            return true; // every byte taken, nothing more to give yet
    }
    return true;
}
