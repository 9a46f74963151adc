// Gzip bodies joined from raw deflate pieces that were compressed apart: every piece is a
// stream of its own ended on a flush boundary, so pieces follow one another in one body,
// and their CRC-32s combine without reading the text again. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One piece: the texts, one after the other, compressed as non-final deflate blocks that
// end on a byte boundary, with the CRC-32 and the length of the text they hold.
struct TDeflated {
    std::string Bytes;
    uint32_t Crc = 0;
    uint64_t Length = 0;
    // What appends a CRC-32 of Length bytes to the one before (zlib's crc32_combine_gen),
    // made once with the piece: each answer that carries it then combines at little cost.
    // The default appends nothing.
    uint32_t CrcAppend = 0x80000000u;
};

struct GzipLevels {
    // What is compressed once and sent to every reader is worth the slower level; what
    // is compressed for one answer alone takes the fastest.
    static constexpr int Shared = 6;
    static constexpr int OneAnswer = 1;
};

TDeflated Deflated(std::span<const std::string_view> texts, int level);
inline TDeflated Deflated(std::string_view text, int level)
{
    return Deflated({&text, 1}, level);
}

// The framing of the text as stored (uncompressed) non-final deflate blocks, for a text
// that is sent as it is: header i comes before bytes [i x MaxStoredBytes, ...) of it.
struct TStored {
    static constexpr size_t MaxStoredBytes = 65535;
    std::vector<std::string> Headers;
    uint32_t Crc = 0;
    uint64_t Length = 0;
};
TStored Stored(std::string_view text);

// The running CRC-32 and length of the pieces of one body, in the order they are sent.
class TGzipSum {
public:
    void Add(const TDeflated& piece);
    void Add(uint32_t crc, uint64_t length);
    // The gzip member's header: deflate, no name, no time, an unknown system.
    static std::string_view Header();
    // The final empty block and the member's trailer (CRC-32, length modulo 2^32).
    std::string Trailer() const;

private:
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

// The whole text as one gzip body (for texts sent whole, such as the page's files).
std::string Gzipped(std::string_view text, int level);

// Whether a request's Accept-Encoding value accepts gzip: a "gzip" (or "x-gzip") coding,
// or "*", without q=0.
bool AcceptsGzip(std::string_view acceptEncoding);
