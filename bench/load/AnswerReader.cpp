/*
 * Takes one HTTP answer apart while its bytes arrive in pieces of any size, without holding the
 * whole body. Feed gathers the header up to its blank line, decides there whether the body is
 * gzip, and passes what follows to Text, directly or through zlib. Text counts bytes and lines and
 * keeps the first few bytes for a later look. The first failure is stored and stops all further
 * parsing. End belongs after the last Feed, when the peer has closed, and finds answers that
 * stopped too early.
 */
#include "AnswerReader.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace bench {

// zlib's state points back to its z_stream, so the stream must keep its address: it lives on the
// heap, and moving the reader passes on only the pointer.
struct TAnswerReader::TInflater {
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer.
    TInflater() { ok = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
    ~TInflater() { inflateEnd(&stream); }
    z_stream stream{};
    bool ok = false;
};

TAnswerReader::TAnswerReader(bool inflate) : inflate_(inflate) {}
TAnswerReader::~TAnswerReader() = default;
TAnswerReader::TAnswerReader(TAnswerReader&&) noexcept = default;
TAnswerReader& TAnswerReader::operator=(TAnswerReader&&) noexcept = default;

void TAnswerReader::Refuse(const std::string& why)
{
    if (failure_.empty())
        failure_ = why;
}

std::string_view TAnswerReader::StatusLine() const
{
    return std::string_view(head_).substr(0, head_.find("\r\n"));
}

void TAnswerReader::Text(std::string_view text)
{
    if (text.empty())
        return;
    textBytes_ += text.size();
    if (textBytes_ > MaxBodyBytes) {
        Refuse("answer larger than " + std::to_string(MaxBodyBytes) + " bytes");
        return;
    }
    if (kept_.size() < KeptBodyBytes)
        kept_.append(text.substr(0, KeptBodyBytes - kept_.size()));
    // A pair split between two calls: "ok\r" and then "\n" counts one line here, since the loop
    // below cannot look before the text's first byte.
    if (lastCR_ && text.front() == '\n')
        ++lines_;
    for (const char* at = static_cast<const char*>(std::memchr(text.data(), '\n', text.size())); at;) {
        if (at > text.data() && at[-1] == '\r')
            ++lines_;
        const size_t next = size_t(at - text.data()) + 1;
        at = next < text.size()
                 ? static_cast<const char*>(std::memchr(text.data() + next, '\n', text.size() - next))
                 : nullptr;
    }
    lastCR_ = text.back() == '\r';
}

const std::string& TAnswerReader::Feed(std::string_view bytes)
{
    wireBytes_ += bytes.size();
    if (!failure_.empty())
        return failure_;
    if (!HeadComplete()) {
        const size_t before = head_.size();
        // The blank line may straddle two pieces, so the search steps back three bytes: with
        // "\r\n\r" already held, a following "\n" completes it.
        const size_t searchFrom = before < 3 ? 0 : before - 3;
        head_.append(bytes.substr(0, MaxHeadBytes + 4 - std::min(head_.size(), MaxHeadBytes + 4)));
        const size_t end = head_.find("\r\n\r\n", searchFrom);
        if (end == std::string::npos) {
            if (head_.size() > MaxHeadBytes)
                Refuse("answer header over " + std::to_string(MaxHeadBytes) + " bytes");
            return failure_;
        }
        // How much of this piece was header: with 100 bytes held and the end found at 110, 114 -
        // 100 = 14 bytes.
        const size_t consumed = end + 4 - before;
        head_.resize(end + 4);
        headEnd_ = end;
        std::string lower = head_;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        gzip_ = lower.find("\r\ncontent-encoding: gzip\r\n") != std::string::npos;
        if (gzip_ && inflate_) {
            inflater_ = std::make_unique<TInflater>();
            if (!inflater_->ok)
                Refuse("inflate could not start");
        }
        bytes = bytes.substr(consumed);
    }
    if (!gzip_) {
        Text(bytes);
        return failure_;
    }
    if (!inflate_ || bytes.empty())
        return failure_;
    if (streamEnded_) {
        Refuse("bytes after the gzip body");
        return failure_;
    }
    z_stream& stream = inflater_->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    char out[64 * 1024];
    while (stream.avail_in > 0 && failure_.empty()) {
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof out;
        const int result = inflate(&stream, Z_NO_FLUSH);
        Text(std::string_view(out, sizeof out - stream.avail_out));
        if (result == Z_STREAM_END) {
            streamEnded_ = true;
            if (stream.avail_in > 0)
                Refuse("bytes after the gzip body");
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            Refuse(std::string("gzip body does not inflate: ") + (stream.msg ? stream.msg : "bad data"));
    }
    return failure_;
}

std::string TAnswerReader::End()
{
    if (!failure_.empty())
        return failure_;
    if (!HeadComplete())
        return wireBytes_ == 0 ? "closed without an answer" : "answer without a complete header";
    if (gzip_ && inflate_ && !streamEnded_)
        return "gzip body cut short";
    return {};
}

} // namespace bench
