// The text of the change records every logged-in user is owed, kept once for all of them:
// the journal holds each broadcast record's line once, and a user's pending list is a text
// of its own (the snapshot taken at its login) followed by the journal from the user's
// mark on; TPendingLists decides where each list starts and when the journal forgets.
// The main interface uses them under the game lock; the pieces a data answer takes stay
// readable after the lock is released, on the connection's worker. Each segment of a
// block whose bytes are final is compressed once, by the first gzip answer that carries
// it whole, for every reader after it.
#pragma once

#include "uActionAnswers.h"
#include "uGameDataChange.h"
#include "uGameLock.h"
#include "uGzip.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TGameData;

namespace server {

class TGameClient;

// Bytes that are written once, under the game lock, and never change afterwards.
struct TJournalBlock {
    // The unit of compression: small enough that the part of a segment an answer carries
    // uncompressed (where its range begins and ends) is small, large enough to compress.
    static constexpr size_t SegmentBytes = 4 * 1024;

    TJournalBlock(size_t capacity, uint64_t start);
    const std::unique_ptr<char[]> Bytes;
    const size_t Capacity;
    const uint64_t Start; // the journal position of Bytes[0]
    size_t Used = 0;      // guarded by the game lock

    // Bytes [index x SegmentBytes, end) compressed, made at the first call; end is the
    // segment's own end, or Used for the last segment of a block that no longer grows.
    // Any thread, without the game lock.
    const TDeflated& Segment(size_t index, size_t end) const;

private:
    struct TSegment {
        std::once_flag Once;
        TDeflated Deflated;
    };
    const std::unique_ptr<TSegment[]> segments_;
};

// Bytes [Begin, End) of a block, kept alive by the piece.
struct TJournalPiece {
    std::shared_ptr<const TJournalBlock> Block;
    size_t Begin = 0;
    size_t End = 0;
    bool Full = false; // another block followed when the piece was taken: it never grows
};

// What the journal and the lists let go of under the game lock, for their holder to free
// once it has released the lock: at a tick thousands of login texts and blocks go, and
// handing their memory back took the lock for tens of milliseconds.
using TReleased = std::vector<std::shared_ptr<const void>>;

class TChangeJournal {
public:
    static constexpr size_t BlockBytes = 64 * 1024; // a larger text gets a block of its size

    // The position after the last line.
    uint64_t End() const { return end_; }
    // Appends the record's line and CRLF.
    void Add(const TGameDataChange& record);
    // Appends text made of whole lines, each ending in CRLF.
    void AddText(const std::string& text);
    // The lines from the position (a value End gave) to the end.
    std::vector<TJournalPiece> From(uint64_t position) const;
    // Forgets the blocks that lie wholly before the position, into released; pieces
    // taken keep theirs.
    void DropBefore(uint64_t position, TReleased& released);

private:
    char* Reserve(size_t bytes);

    std::deque<std::shared_ptr<TJournalBlock>> blocks_;
    uint64_t end_ = 0;
};

// One user's pending changes. Shared: a data answer still being written, or a connection
// not yet done, keeps it after its user has logged out. Guarded by the game lock.
struct TPendingList {
    std::shared_ptr<const std::string> Own; // lines before the journal's; none: no such lines
    uint64_t Mark = 0;                      // the journal position its journal lines start at
};

// The journal and where the logged-in users' pending lists start in it. A login's list
// starts at a text of the world: a new one, or with ReuseSnapshot the last one while the
// journal lines after it are at most as many bytes as the text, so that a flood of logins
// does not snapshot the world for each. The snapshot tick writes one snapshot into the
// journal, every list starts there anew and what lies before is dropped. Under the game
// lock; the users' records stay the main interface's, which owns both.
class TPendingLists {
public:
    // The most bytes the login snapshots may hold together (in users' lists and answers
    // being written), beyond what they held right after the last tick, before a login
    // takes the tick's snapshot for every list first.
    static constexpr size_t MaxLoginSnapshotBytes = size_t(128) * 1024 * 1024;

    // clients: the logged-in users, whose lists these are.
    explicit TPendingLists(const std::vector<std::unique_ptr<TGameClient>>& clients) : clients_(clients) {}

    // A change of the world: its line goes into the journal once, and every user's list
    // reads it there, so the cost of a change does not grow with the users. With no user
    // logged in it is not journaled, and the last snapshot no longer holds the world.
    void Changed(const TGameDataChange& record);
    // Starts a new user's list at the world as it is now, before the user joins it: a
    // text of the world (Own) and the journal position its journal lines start at (Mark).
    void Start(TPendingList& list, const TGameData& world);
    // The snapshot tick's work: one snapshot into the journal, every list starting there;
    // the texts and blocks it lets go of into released.
    void SnapshotForEveryList(const TGameData& world, TReleased& released);

    TChangeJournal Journal;     // the lines every pending list reads
    bool ReuseSnapshot = false; // "reusesnapshot"

private:
    // The world's text, counted in loginSnapshotBytes_ while it exists.
    std::shared_ptr<const std::string> LoginSnapshot(const TGameData& world);

    const std::vector<std::unique_ptr<TGameClient>>& clients_;
    // The last snapshot text, which holds the world as it was at the journal position
    // recentMark_; none when a change since was not journaled.
    std::shared_ptr<const std::string> recentSnapshot_;
    uint64_t recentMark_ = 0;
    // The bytes of the login snapshots that still exist; shared with their deleters,
    // which run wherever the last holder lets go (possibly after this object is gone).
    std::shared_ptr<std::atomic<size_t>> loginSnapshotBytes_ = std::make_shared<std::atomic<size_t>>(0);
    // Those bytes right after the last tick: the texts that answers being written held
    // then, which the tick could not release (they soon go with their answers).
    size_t loginSnapshotBytesAfterTick_ = 0;
};

// The server's data answer for a logged-in user: it writes the user's pending list as it
// is when written, and once the response has gone out drops from the list what it carried.
class TPendingDataAnswer : public TActionAnswer_Data {
public:
    TPendingDataAnswer(TGameLock& gameLock, const TChangeJournal& journal, std::shared_ptr<TPendingList> list)
        : gameLock_(gameLock), journal_(journal), list_(std::move(list))
    {
    }
    // Drops what the written answer carried; records added since stay pending, and so
    // does a snapshot that replaced the list meanwhile.
    void Delivered();

protected:
    // Takes the pieces under the game lock; they are written without it.
    std::optional<TChangesText> ChangesText(bool compressed) const override;

private:
    TGameLock& gameLock_;
    const TChangeJournal& journal_;
    const std::shared_ptr<TPendingList> list_;
    // What the text carried, noted when it was taken (under the game lock).
    mutable std::shared_ptr<const std::string> carriedOwn_;
    mutable uint64_t carriedEnd_ = 0;
};

} // namespace server
