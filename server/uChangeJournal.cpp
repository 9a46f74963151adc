#include "uChangeJournal.h"

#include "uGameClient.h"
#include "uGameData.h"

#include <algorithm>
#include <cstring>

namespace server {

TJournalBlock::TJournalBlock(size_t capacity, uint64_t start)
    : Bytes(new char[capacity]),
      Capacity(capacity),
      Start(start),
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

void TChangeJournal::DropBefore(uint64_t position, TReleased& released)
{
    while (!blocks_.empty() && blocks_.front()->Start + blocks_.front()->Used <= position) {
        released.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
    }
}

void TPendingLists::Changed(const TGameDataChange& record)
{
    if (!clients_.empty())
        Journal.Add(record);
    else
        recentSnapshot_.reset(); // the journal after it misses this change
}

void TPendingLists::Start(TPendingList& list, const TGameData& world)
{
    if (!ReuseSnapshot || !recentSnapshot_ || Journal.End() - recentMark_ > recentSnapshot_->size()) {
        // Users who log in and never ask for their data each hold a text of the world
        // until the next tick, which a flood of logins makes grow with the square of the
        // users: past the bound the tick comes now, and their texts are released. What
        // answers being written still hold does not count, or every login would tick.
        if (*loginSnapshotBytes_ > loginSnapshotBytesAfterTick_ + MaxLoginSnapshotBytes && !clients_.empty()) {
            TReleased released;
            SnapshotForEveryList(world, released);
        }
        recentSnapshot_ = LoginSnapshot(world);
        recentMark_ = Journal.End();
    }
    // Applied in order, the text and the lines after it give the world as it is now.
    list.Own = recentSnapshot_;
    list.Mark = recentMark_;
}

void TPendingLists::SnapshotForEveryList(const TGameData& world, TReleased& released)
{
    // One snapshot for every list: its text goes into the journal once, and every list
    // starts there now; nothing before it is owed to anyone any more.
    const uint64_t start = Journal.End();
    released.reserve(released.size() + clients_.size() + 1);
    if (recentSnapshot_)
        released.push_back(std::move(recentSnapshot_));
    recentSnapshot_ = std::make_shared<const std::string>(world.SnapshotText());
    Journal.AddText(*recentSnapshot_);
    recentMark_ = Journal.End();
    for (const auto& client : clients_) {
        if (client->Changes->Own)
            released.push_back(std::move(client->Changes->Own));
        client->Changes->Mark = start;
    }
    Journal.DropBefore(start, released);
    loginSnapshotBytesAfterTick_ = *loginSnapshotBytes_;
}

std::shared_ptr<const std::string> TPendingLists::LoginSnapshot(const TGameData& world)
{
    auto* text = new std::string(world.SnapshotText());
    *loginSnapshotBytes_ += text->size();
    return std::shared_ptr<const std::string>(text, [bytes = loginSnapshotBytes_](const std::string* held) {
        *bytes -= held->size();
        delete held;
    });
}

void TPendingDataAnswer::Delivered()
{
    gameLock_.Run([&] {
        if (carriedOwn_ && list_->Own == carriedOwn_)
            list_->Own.reset();
        // A snapshot since the answer was taken moved the mark past what it carried.
        list_->Mark = std::max(list_->Mark, carriedEnd_);
    });
}

std::optional<TChangesText> TPendingDataAnswer::ChangesText(bool compressed) const
{
    struct TTaken {
        std::shared_ptr<const std::string> Own;
        std::vector<TJournalPiece> Pieces;
    };
    auto taken = std::make_shared<TTaken>();
    gameLock_.Run([&] {
        taken->Own = list_->Own;
        taken->Pieces = journal_.From(list_->Mark);
        carriedOwn_ = taken->Own;
        carriedEnd_ = journal_.End();
    });
    // Room for the own text, every piece of the range (in segments when compressed), and
    // the answer's head, which the plain answer puts in front.
    constexpr size_t size = TJournalBlock::SegmentBytes;
    size_t count = 2;
    for (const auto& piece : taken->Pieces)
        count += compressed && piece.End > piece.Begin ? (piece.End - 1) / size - piece.Begin / size + 1 : 1;
    TChangesText text;
    text.Pieces.reserve(count);
    if (compressed)
        text.Deflated.reserve(count);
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
