#include "uChangeJournal.h"

#include <algorithm>
#include <cstring>

namespace server {

const TDeflated& TJournalBlock::Deflated() const
{
    std::call_once(deflatedOnce_, [this] {
        deflated_ = ::Deflated(std::string_view(Bytes.get(), Used), GzipLevels::Shared);
    });
    return deflated_;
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
        text.Pieces.emplace_back(piece.Block->Bytes.get() + piece.Begin, piece.End - piece.Begin);
        if (compressed && piece.WholeFullBlock()) {
            text.Deflated.resize(text.Pieces.size());
            text.Deflated.back() = &piece.Block->Deflated();
        }
    }
    text.Owner = std::move(taken);
    return text;
}

} // namespace server
