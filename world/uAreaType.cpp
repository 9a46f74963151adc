/*
 * Takes an area type through two phases: the identity may change while it is open, Lock announces
 * it, and then picture and headers may change. Setters empty the kept snapshot text as they store
 * a value, and the locked-phase ones hand out their record last, so a handler that asks for the
 * text gets the new state.
 */
#include "uAreaType.h"

#include "uDebugForm.h"
#include "uText.h"

std::string UserTypeName(int32_t userID)
{
    return "user" + std::to_string(userID);
}

TAreaType::TAreaType(std::string name) : name_(std::move(name)) {}

void TAreaType::SetID(int32_t id)
{
    if (locked_)
        throw ELocked("cannot set ID");
    id_ = id;
    snapshotText_.clear();
}

void TAreaType::SetName(const std::string& name)
{
    if (locked_)
        throw ELocked("cannot set Name");
    name_ = name;
    snapshotText_.clear();
}

void TAreaType::Lock()
{
    if (locked_) {
        Log("ERROR: AreaType already locked");
        return;
    }
    // Set before the record goes out, so a handler of it may already set the picture or headers.
    locked_ = true;
    DoChange(std::make_shared<TGameDataChange_Type_New>(id_, name_));
}

void TAreaType::SetPicture(const std::string& picture)
{
    if (!locked_)
        throw ENotLocked("cannot set picture");
    picture_ = picture;
    snapshotText_.clear();
    DoChange(std::make_shared<TGameDataChange_Type_Picture>(id_, picture));
}

void TAreaType::SetHeader(const std::string& name, const std::string& value)
{
    if (!locked_)
        throw ENotLocked("cannot set header");
    // Both sides are lowered, so setting "Color" after "color" replaces the value and adds no
    // second pair.
    if (TOneHeader* pair = FindPair(name))
        pair->Value = value;
    else
        headers_.push_back(NewOneHeader(LowerCase(name), value));
    snapshotText_.clear();
    DoChange(std::make_shared<TGameDataChange_Type_Header>(id_, name, value));
}

std::string TAreaType::GetHeader(const std::string& name) const
{
    if (!locked_)
        throw ENotLocked("cannot get header");
    const TOneHeader* pair = FindHeader(name);
    return pair ? pair->Value : std::string();
}

const TOneHeader* TAreaType::FindHeader(const std::string& name) const
{
    return FindPair(name);
}

// The pointer stays good while headers_ grows, because each pair is a heap object of its own.
TOneHeader* TAreaType::FindPair(const std::string& name) const
{
    const std::string lowered = LowerCase(name);
    for (const auto& pair : headers_)
        if (pair->Name == lowered)
            return pair.get();
    return nullptr;
}

void TAreaType::DoChange(PGameDataChange record) const
{
    if (OnChange)
        OnChange(std::move(record));
}

const std::string& TAreaType::SnapshotText() const
{
    if (snapshotText_.empty())
        EachSnapshotRecord(
            [this](auto record, const auto&... parts) { AppendRecordLine(snapshotText_, record, parts...); });
    return snapshotText_;
}
