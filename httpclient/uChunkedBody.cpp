/*
 * Decodes a chunked body with a state machine that can be interrupted at any byte. Feed passes
 * chunk data straight to the sink and gathers everything else into lines, which Line interprets to
 * choose the next state. The path is Size, Data, DataEnd and back to Size, until a zero size leads
 * through Trailer to Done. An unfinished line and the count of bytes left carry over between
 * calls, so the cuts in the input don't matter.
 */
#include "uChunkedBody.h"

#include <algorithm>

namespace {

// Chunk sizes of more hex digits are refused before they could overflow.
constexpr size_t MaxChunkSizeDigits = 15;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void TChunkedBody::Refuse(const std::string& reason)
{
    state_ = TState::Refused;
    reason_ = reason;
    // Swapping with an empty string releases the memory, which clear() need not do.
    std::string().swap(line_);
}

void TChunkedBody::Feed(std::string_view bytes, const TSink& sink)
{
    size_t at = 0;
    while (at < bytes.size() && state_ != TState::Done && state_ != TState::Refused) {
        if (state_ == TState::Data) {
            // With 10 bytes left and 4 available, 4 go out now and 6 stay due for the next call.
            const size_t n = size_t(std::min<uint64_t>(left_, bytes.size() - at));
            const std::string_view piece = bytes.substr(at, n);
            at += n;
            // The count and state advance before the sink runs, so they already include this piece
            // if it stops the decoding.
            left_ -= n;
            if (left_ == 0)
                state_ = TState::DataEnd;
            if (!sink(piece))
                return;
            continue;
        }
        const size_t lineFeed = bytes.find('\n', at);
        const size_t end = lineFeed == std::string_view::npos ? bytes.size() : lineFeed;
        line_.append(bytes.substr(at, end - at));
        at = end;
        // One byte more than a line may hold: room for the CR before its LF.
        if (line_.size() > maxLineBytes_ + 1) {
            Refuse("a chunk line longer than " + std::to_string(maxLineBytes_) + " bytes");
            return;
        }
        // The partial line stays in line_, and the next call appends to it.
        if (lineFeed == std::string_view::npos)
            return;
        ++at;
        // The CR is optional: a line ended by a bare LF is accepted too.
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        const std::string line = std::move(line_);
        // A moved-from string has unspecified contents, so it is emptied before the next line.
        line_.clear();
        Line(line);
    }
}

void TChunkedBody::Line(const std::string& line)
{
    switch (state_) {
    case TState::Size: {
        uint64_t size = 0;
        size_t digits = 0;
        for (; digits < line.size() && HexValue(line[digits]) >= 0; ++digits) {
            // Fifteen hex digits make 60 bits, which fit in uint64_t. Leading zeros count as
            // digits too.
            if (digits == MaxChunkSizeDigits) {
                Refuse("a chunk size of more than " + std::to_string(MaxChunkSizeDigits) + " hex digits");
                return;
            }
            // For "1A" the size goes from 1 to 1 * 16 + 10 = 26.
            size = size * 16 + uint64_t(HexValue(line[digits]));
        }
        // After the digits only blanks and the extensions (from ';') may follow.
        const size_t rest = line.find_first_not_of(" \t", digits);
        // "1A", "1A " and "1A ;x" pass; "1A x", ";x" and an empty line are refused.
        if (digits == 0 || (rest != std::string::npos && line[rest] != ';')) {
            Refuse("a chunk size that is not a hex number");
            return;
        }
        left_ = size;
        state_ = size == 0 ? TState::Trailer : TState::Data;
        return;
    }
    case TState::DataEnd:
        // The line end after the data belongs to no chunk, so exactly an empty line must follow.
        if (!line.empty()) {
            Refuse("a chunk longer than its size");
            return;
        }
        state_ = TState::Size;
        return;
    case TState::Trailer:
        if (line.empty()) {
            state_ = TState::Done;
            return;
        }
        // The empty line that ends the trailer returned above and isn't counted.
        if (++trailerLines_ > maxTrailerLines_)
            Refuse("more than " + std::to_string(maxTrailerLines_) + " trailer lines");
        return;
    default: return;
    }
}
