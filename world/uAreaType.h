// One kind of thing that can stand on the grid: its identity (ID, name), then, once
// locked, its picture and header values, each change announced as a change record, and
// its part of the world's snapshot text. Owned by the world; used by whoever holds the
// world (under the game lock on the server).
#pragma once

#include "uGameDataChange.h"
#include "uOneHeader.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// Raised when the identity is changed after Lock.
class ELocked : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when the picture or the headers are used before Lock.
class ENotLocked : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The name of a logged-in user's area type: "user" and the user's ID ("user7"); the
// server names them so, and each client finds its own by that name.
std::string UserTypeName(int32_t userID);

class TAreaType {
public:
    explicit TAreaType(std::string name);
    TAreaType(const TAreaType&) = delete;
    TAreaType& operator=(const TAreaType&) = delete;

    const std::string& Picture() const { return picture_; }
    const std::string& Name() const { return name_; }
    int32_t ID() const { return id_; }
    bool Locked() const { return locked_; }

    // Open phase only; after Lock they raise ELocked and change nothing.
    void SetID(int32_t id);
    void SetName(const std::string& name);

    // Ends the open phase and emits TGameDataChange_Type_New(ID, Name). A second call
    // only logs "ERROR: AreaType already locked".
    void Lock();

    // Locked phase only; before Lock they raise ENotLocked and change nothing.
    // SetPicture emits TGameDataChange_Type_Picture; SetHeader sets or adds the pair
    // (its name lowered) and emits TGameDataChange_Type_Header with the name as passed.
    void SetPicture(const std::string& picture);
    void SetHeader(const std::string& name, const std::string& value);
    // The value of the pair with that name (any case), "" when there is none.
    std::string GetHeader(const std::string& name) const;

    // The pair whose stored name equals the lowered name, or nullptr. Any phase.
    const TOneHeader* FindHeader(const std::string& name) const;
    int HeaderCount() const { return int(headers_.size()); }
    // 0-based, in the order the pairs were first set; out of range raises std::out_of_range.
    const TOneHeader& Headers(int index) const { return *headers_.at(size_t(index)); }

    // Hands the record to OnChange; without a handler the record is dropped.
    void DoChange(PGameDataChange record) const;

    // Calls each(std::type_identity<Record>(), parts...) for this area type's records of
    // a snapshot of the world, in order: "tn", "tp", then "th" per pair in its order.
    template <class Each>
    void EachSnapshotRecord(Each&& each) const;
    // Those records' lines, each followed by CRLF. Written at the first call after a
    // change and kept until the next change, so that a snapshot copies what did not change.
    const std::string& SnapshotText() const;

    TGameDataChangeEvent OnChange;

private:
    TOneHeader* FindPair(const std::string& name) const;

    std::string picture_;
    std::string name_;
    int32_t id_ = 0;
    std::vector<std::unique_ptr<TOneHeader>> headers_;
    bool locked_ = false;
    // Empty until SnapshotText writes it, and emptied by every change (its capacity
    // stays for the next writing); the text itself is never empty.
    mutable std::string snapshotText_;
};

template <class Each>
void TAreaType::EachSnapshotRecord(Each&& each) const
{
    each(std::type_identity<TGameDataChange_Type_New>(), id_, name_);
    each(std::type_identity<TGameDataChange_Type_Picture>(), id_, picture_);
    for (const auto& pair : headers_)
        each(std::type_identity<TGameDataChange_Type_Header>(), id_, pair->Name, pair->Value);
}
