// The load generator's reader of one answer, fed the bytes as they arrive: it keeps the
// header and the body's first bytes, counts the body's lines and bytes, and inflates a
// gzip body only when asked to (a sample), so that what one open request holds stays
// bounded however large its answer. One engine thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

class TAnswerReader {
public:
    static constexpr size_t MaxHeadBytes = 16 * 1024;
    static constexpr size_t KeptBodyBytes = 64;                // enough for "login", "ok", "data" answers
    static constexpr uint64_t MaxBodyBytes = 64 * 1024 * 1024; // inflated, as the game client bounds it

    // Inflate: a gzip body is read to its text (lines counted); otherwise only its
    // bytes are counted.
    explicit TAnswerReader(bool inflate = true);
    ~TAnswerReader();
    TAnswerReader(TAnswerReader&&) noexcept;
    TAnswerReader& operator=(TAnswerReader&&) noexcept;

    // Empty while all is well; else why the answer is refused (it stays refused).
    const std::string& Feed(std::string_view bytes);
    // The peer closed: what is wrong with the answer, if anything.
    std::string End();

    bool HeadComplete() const { return headEnd_ != std::string::npos; }
    std::string_view StatusLine() const;
    bool Gzip() const { return gzip_; }
    // Whether the body's text was read (not gzip, or gzip and inflated).
    bool TextRead() const { return !gzip_ || inflate_; }
    // Of the body's text, when read.
    std::string_view BodyStart() const { return kept_; }
    uint64_t BodyTextBytes() const { return textBytes_; }
    uint64_t BodyLines() const { return lines_; } // CR LF pairs
    uint64_t WireBytes() const { return wireBytes_; }

private:
    void Text(std::string_view text);
    void Refuse(const std::string& why);

    bool inflate_;
    std::string head_;
    size_t headEnd_ = std::string::npos;
    bool gzip_ = false;
    std::string kept_;
    uint64_t textBytes_ = 0;
    uint64_t lines_ = 0;
    uint64_t wireBytes_ = 0;
    bool lastCR_ = false;
    bool streamEnded_ = false;
    std::string failure_;
    struct TInflater;
    std::unique_ptr<TInflater> inflater_;
};

} // namespace bench
