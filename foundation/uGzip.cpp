#include "uGzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// A deflate stream of its own: raw (no zlib header), the largest window, default memory.
class TDeflateStream {
public:
    explicit TDeflateStream(int level)
    {
        if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate could not start");
    }
    ~TDeflateStream() { deflateEnd(&stream_); }
    TDeflateStream(const TDeflateStream&) = delete;
    TDeflateStream& operator=(const TDeflateStream&) = delete;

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

void PutLittleEndian32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(char((value >> shift) & 0xFF));
}

} // namespace

TDeflated Deflated(std::span<const std::string_view> texts, int level)
{
    TDeflated piece;
    piece.Crc = uint32_t(crc32(0, nullptr, 0));
    TDeflateStream stream(level);
    for (size_t i = 0; i < texts.size(); ++i) {
        stream.Write(texts[i], i + 1 == texts.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH, piece.Bytes);
        piece.Crc = uint32_t(crc32_z(piece.Crc, reinterpret_cast<const Bytef*>(texts[i].data()), texts[i].size()));
        piece.Length += texts[i].size();
    }
    if (texts.empty())
        stream.Write({}, Z_SYNC_FLUSH, piece.Bytes);
    return piece;
}

void TGzipSum::Add(const TDeflated& piece)
{
    crc_ = uint32_t(crc32_combine64(crc_, piece.Crc, z_off64_t(piece.Length)));
    length_ += piece.Length;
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
        if (weight == std::string::npos ||
            item.find_first_not_of("0.", weight + 3) < item.find(';', weight + 3))
            return true;
    }
    return false;
}
