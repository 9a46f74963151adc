#include "uChangeJournal.h"

#include <algorithm>
#include <cstring>

namespace server {

TJournalBlock::TJournalBlock(size_t capacity, uint64_t start)
    : Bytes(new char[capacity]), Capacity(capacity), Start(start),
      segments_(new TSegment[(capacity + SegmentBytes - 1) / SegmentBytes])
{
}

const TDeflated& TJournalBlock::Segment(size_t index, size_t end) const
{
    TSegment& segment = segments_[index];
    std::call_once(segment.Once, [&] {
        const size_t begin = index * SegmentBytes;
        segment.Deflated = Deflated(std::string_view(Bytes.get() + begin, end - begin), GzipLevels::Shared);
    });
    return segment.Deflated;
}

char* TChangeJournal::Reserve(size_t bytes)
{
    if (blocks_.empty() || blocks_.back()->Used + bytes > blocks_.back()->Capacity)
        blocks_.push_back(std::make_shared<TJournalBlock>(std::max(BlockBytes, bytes), end_));
    TJournalBlock& block = *blocks_.back();
    char* at = block.Bytes.get() + block.Used;
    block.Used += bytes;
    end_ += bytes;
    return at;
}

void TChangeJournal::Add(const TGameDataChange& record)
{
    const std::string& line = record.AsText();
    char* at = Reserve(line.size() + 2);
    std::memcpy(at, line.data(), line.size());
    std::memcpy(at + line.size(), "\r\n", 2);
}

void TChangeJournal::AddText(const std::string& text)
{
    if (!text.empty())
        std::memcpy(Reserve(text.size()), text.data(), text.size());
}

std::vector<TJournalPiece> TChangeJournal::From(uint64_t position) const
{
    std::vector<TJournalPiece> pieces;
    for (const auto& block : blocks_) {
        const uint64_t blockEnd = block->Start + block->Used;
        if (blockEnd <= position)
            continue;
        const size_t begin = position > block->Start ? size_t(position - block->Start) : 0;
        pieces.push_back({block, begin, block->Used, block != blocks_.back()});
    }
    return pieces;
}

void TChangeJournal::DropBefore(uint64_t position)
{
    while (!blocks_.empty() && blocks_.front()->Start + blocks_.front()->Used <= position)
        blocks_.pop_front();
}

void TPendingDataAnswer::Delivered()
{
    std::lock_guard<std::mutex> lock(gameLock_);
    if (carriedOwn_ && list_->Own == carriedOwn_)
        list_->Own.reset();
    // A snapshot since the answer was taken moved the mark past what it carried.
    list_->Mark = std::max(list_->Mark, carriedEnd_);
}

std::optional<TChangesText> TPendingDataAnswer::ChangesText(bool compressed) const
{
    struct TTaken {
        std::shared_ptr<const std::string> Own;
        std::vector<TJournalPiece> Pieces;
    };
    auto taken = std::make_shared<TTaken>();
    {
        std::lock_guard<std::mutex> lock(gameLock_);
        taken->Own = list_->Own;
        taken->Pieces = journal_.From(list_->Mark);
        carriedOwn_ = taken->Own;
        carriedEnd_ = journal_.End();
    }
    TChangesText text;
    text.Pieces.reserve(taken->Pieces.size() + 1);
    if (taken->Own)
        text.Pieces.emplace_back(*taken->Own);
    for (const auto& piece : taken->Pieces) {
        const char* bytes = piece.Block->Bytes.get();
        if (!compressed) {
            text.Pieces.emplace_back(bytes + piece.Begin, piece.End - piece.Begin);
            continue;
        }
        // Whole segments whose bytes are final go compressed once; the parts of segments
        // at the ends of the range go as they are.
        constexpr size_t size = TJournalBlock::SegmentBytes;
        for (size_t at = piece.Begin; at < piece.End;) {
            const size_t index = at / size;
            const size_t segmentEnd = std::min((index + 1) * size, piece.End);
            const bool whole = at == index * size && (segmentEnd == (index + 1) * size || piece.Full);
            text.Pieces.emplace_back(bytes + at, segmentEnd - at);
            if (whole) {
                text.Deflated.resize(text.Pieces.size());
                text.Deflated.back() = &piece.Block->Segment(index, segmentEnd);
            }
            at = segmentEnd;
        }
    }
    text.Owner = std::move(taken);
    return text;
}

} // namespace server
