/*
 * Compresses texts into raw deflate pieces that can be laid end to end, and supplies the gzip
 * header, trailer and running CRC-32 that make one body of them. Deflated leases a stream for its
 * level from a mutex-guarded pool, writes the texts through it and ends on a sync flush; the lease
 * gives the stream back when it goes out of scope. A body is the header, the pieces, then the
 * trailer, and TGzipSum must be given the pieces in the order they are sent, because combining
 * CRCs depends on it.
 */
#include "uGzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>

namespace {

// A raw deflate stream (no zlib header) with the largest window and default memory.
class TDeflateStream {
public:
    explicit TDeflateStream(int level)
    {
        if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate could not start");
    }
    ~TDeflateStream() { deflateEnd(&stream_); }
    // zlib's internal state points back at stream_, so the object must stay at one address; the
    // pool moves the unique_ptrs, not the streams.
    TDeflateStream(const TDeflateStream&) = delete;
    TDeflateStream& operator=(const TDeflateStream&) = delete;

    void Reset()
    {
        if (deflateReset(&stream_) != Z_OK)
            throw std::runtime_error("deflate could not start again");
    }

    // Appends to out: the string is grown by zlib's bound for the input still left, then cut back
    // to what was produced. A full buffer means output may be pending, hence another round.
    // Z_BUF_ERROR passes, as it only says that a call could make no progress.
    void Write(std::string_view text, int flush, std::string& out)
    {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = uInt(text.size());
        do {
            const size_t used = out.size();
            const size_t room = deflateBound(&stream_, stream_.avail_in) + 16;
            out.resize(used + room);
            stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            stream_.avail_out = uInt(room);
            const int result = deflate(&stream_, flush);
            out.resize(used + room - stream_.avail_out);
            if (result == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
        } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    }

private:
    z_stream stream_{};
};

// Streams kept for the next piece of their level, as many as were in use at once:
// starting a stream allocates and clears a quarter of a megabyte, a reset far less.
class TDeflatePool {
public:
    class TLease {
    public:
        TLease(TDeflatePool& pool, int level, std::unique_ptr<TDeflateStream> stream)
            : pool_(pool), level_(level), stream_(std::move(stream))
        {
        }
        // Runs when a Write throws too; Take resets the stream before its next use, so nothing of
        // a broken piece reaches another.
        ~TLease() { pool_.Return(level_, std::move(stream_)); }
        TLease(const TLease&) = delete;
        TLease& operator=(const TLease&) = delete;
        TDeflateStream& operator*() { return *stream_; }

    private:
        TDeflatePool& pool_;
        int level_;
        std::unique_ptr<TDeflateStream> stream_;
    };

    static TDeflatePool& Instance()
    {
        static TDeflatePool pool;
        return pool;
    }

    TLease Take(int level)
    {
        // The level indexes idle_, so zlib's -1 for its default level is refused as well.
        if (level < 0 || level > Z_BEST_COMPRESSION)
            throw std::runtime_error("no such deflate level: " + std::to_string(level));
        std::unique_ptr<TDeflateStream> stream;
        {
            // The lock covers the list alone: the reset or the allocation below runs outside it,
            // so other threads need not wait for either.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_[level].empty()) {
                stream = std::move(idle_[level].back());
                idle_[level].pop_back();
            }
        }
        if (stream)
            stream->Reset();
        else
            stream = std::make_unique<TDeflateStream>(level);
        return TLease(*this, level, std::move(stream));
    }

private:
    void Return(int level, std::unique_ptr<TDeflateStream> stream)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_[level].push_back(std::move(stream));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<TDeflateStream>> idle_[Z_BEST_COMPRESSION + 1];
};

void PutLittleEndian32(std::string& out, uint32_t value)
{
    // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(char((value >> shift) & 0xFF));
}

} // namespace

TDeflated Deflated(std::span<const std::string_view> texts, int level)
{
    TDeflated piece;
    piece.Crc = uint32_t(crc32(0, nullptr, 0));
    TDeflatePool::TLease stream = TDeflatePool::Instance().Take(level);
    // The last text alone is flushed, so matches can reach back across the borders between texts
    // and the piece pays for one flush marker.
    for (size_t i = 0; i < texts.size(); ++i) {
        (*stream).Write(texts[i], i + 1 == texts.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH, piece.Bytes);
        piece.Crc = uint32_t(crc32_z(piece.Crc, reinterpret_cast<const Bytef*>(texts[i].data()), texts[i].size()));
        piece.Length += texts[i].size();
    }
    // Without texts the loop never flushes; this still gives the piece an empty block, with Length
    // 0.
    if (texts.empty())
        (*stream).Write({}, Z_SYNC_FLUSH, piece.Bytes);
    piece.CrcAppend = uint32_t(crc32_combine_gen64(z_off64_t(piece.Length)));
    return piece;
}

TStored Stored(std::string_view text)
{
    TStored stored;
    stored.Crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
    stored.Length = text.size();
    // A text of 70000 bytes gets two headers, for 65535 and 4465 bytes; the second is 00 71 11 8E
    // EE. An empty text gets none.
    for (size_t at = 0; at < text.size(); at += TStored::MaxStoredBytes) {
        const uint16_t length = uint16_t(std::min(TStored::MaxStoredBytes, text.size() - at));
        // Not final, stored, padded to the byte; then the length and its complement.
        const uint16_t complement = uint16_t(~length);
        stored.Headers.push_back(
            {'\0', char(length & 0xFF), char(length >> 8), char(complement & 0xFF), char(complement >> 8)});
    }
    return stored;
}

void TGzipSum::Add(const TDeflated& piece)
{
    crc_ = uint32_t(crc32_combine_op(crc_, piece.Crc, piece.CrcAppend));
    length_ += piece.Length;
}

void TGzipSum::Add(uint32_t crc, uint64_t length)
{
    // Works from the length alone, for text whose CrcAppend was not made, such as a TStored.
    crc_ = uint32_t(crc32_combine64(crc_, crc, z_off64_t(length)));
    length_ += length;
}

std::string_view TGzipSum::Header()
{
    static constexpr char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    return {header, sizeof header};
}

std::string TGzipSum::Trailer() const
{
    // A final fixed-code block holding only its end code.
    std::string out("\x03\x00", 2);
    PutLittleEndian32(out, crc_);
    PutLittleEndian32(out, uint32_t(length_));
    return out;
}

std::string Gzipped(std::string_view text, int level)
{
    const TDeflated piece = Deflated(text, level);
    TGzipSum sum;
    sum.Add(piece);
    return std::string(TGzipSum::Header()) + piece.Bytes + sum.Trailer();
}

bool AcceptsGzip(std::string_view acceptEncoding)
{
    // Codings are separated by commas; each may carry parameters after semicolons, of
    // which a weight of zero ("q=0", "q=0.000") refuses the coding.
    std::string value;
    // With blanks dropped and letters lowered, "GZIP ; Q=0" becomes "gzip;q=0", so the plain
    // searches below suffice.
    for (const char c : acceptEncoding)
        if (c != ' ' && c != '\t')
            value.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    size_t at = 0;
    while (at <= value.size()) {
        const size_t end = std::min(value.find(',', at), value.size());
        const std::string item = value.substr(at, end - at);
        at = end + 1;
        const std::string coding = item.substr(0, item.find(';'));
        if (coding != "gzip" && coding != "x-gzip" && coding != "*")
            continue;
        const size_t weight = item.find(";q=");
        // Accepts when a character other than "0" and "." comes before the weight's end: the 5 in
        // "gzip;q=0.5" does. In "gzip;q=0.000" both searches give npos, and in "gzip;q=0;a=1" both
        // stop at the same semicolon, so neither is less and the coding is refused.
        if (weight == std::string::npos || item.find_first_not_of("0.", weight + 3) < item.find(';', weight + 3))
            return true;
    }
    return false;
}
