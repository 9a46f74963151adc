/*
 * Changes the grid and the registry of area types and hands out change records, while Apply turns
 * such records back into the same calls, so that one world can follow another. Two indexes lead
 * from an ID or a name to a registry slot: the one for IDs is updated along with the registry, the
 * one for names may be marked stale and is then rebuilt at the next lookup. A snapshot comes as
 * records or as text, in the same order: area, area types, occupied cells.
 */
#include "uGameData.h"

#include "uDebugForm.h"

#include <type_traits>

TGameData::~TGameData()
{
    Clear();
}

void TGameData::Clear()
{
    areaTypes_.clear();
    idIndex_.clear();
    // Dropping the flag is enough; IndexOfName clears the stale entries before it rebuilds.
    nameIndexValid_ = false;
    maxID_ = 0;
    DoChange(std::make_shared<TGameDataChange_Type_Clear>());
}

void TGameData::NewArea(int32_t width, int32_t height)
{
    // The product is taken in 64 bits: 65536 x 65536 would not fit in 32 bits, but here gives
    // 4294967296 and is refused.
    if (width < 0 || height < 0 || int64_t(width) * height > MaxCells) {
        if (!areaRefused_)
            Log("ERROR: area of " + std::to_string(width) + " x " + std::to_string(height)
                + " cells refused (sizes from 0, at most " + std::to_string(MaxCells) + " cells)");
        areaRefused_ = true;
        return;
    }
    // An accepted area ends the run of refusals, so the next refused one is logged again.
    areaRefused_ = false;
    cells_.assign(size_t(width) * size_t(height), 0);
    // A world without cells has no column to count, however wide it is.
    occupiedInColumn_.assign(height == 0 ? 0 : size_t(width), 0);
    cellsTextValid_ = false;
    width_ = width;
    height_ = height;
    DoChange(std::make_shared<TGameDataChange_Area_New>(width, height));
}

int32_t TGameData::CellIndex(int32_t x, int32_t y) const
{
    // Cells lie row by row: with a width of 10, cell (3, 2) is at 3 + 2 * 10 = 23. The coordinates
    // are not checked here, so callers that index cells_ ask InGrid first.
    return int32_t(int64_t(x) + int64_t(y) * width_);
}

bool TGameData::InGrid(int32_t x, int32_t y) const
{
    return x >= 0 && x < width_ && y >= 0 && y < height_;
}

int32_t TGameData::GetCell(int32_t x, int32_t y) const
{
    return InGrid(x, y) ? cells_[size_t(CellIndex(x, y))] : 0;
}

void TGameData::Place(int32_t x, int32_t y, int32_t typeID)
{
    if (!InGrid(x, y)) {
        if (!areaRefused_)
            Log("ERROR: cell (" + std::to_string(x) + ", " + std::to_string(y) + ") lies outside the grid");
        return;
    }
    int32_t& cell = cells_[size_t(CellIndex(x, y))];
    // The count moves only when the cell turns from empty to occupied or back: 0 to 5 adds one, 5
    // to 0 takes one off, 5 to 7 leaves it. EachCellRecord relies on it to know when a column is
    // done.
    if ((cell != 0) != (typeID != 0))
        occupiedInColumn_[size_t(x)] += typeID != 0 ? 1 : -1;
    cell = typeID;
    cellsTextValid_ = false;
    DoChange(std::make_shared<TGameDataChange_Area_Place>(x, y, typeID));
}

void TGameData::PlaceType(int32_t x, int32_t y, const TAreaType* areaType)
{
    if (areaType)
        Place(x, y, areaType->ID());
}

int32_t TGameData::AddAreaType(std::unique_ptr<TAreaType> areaType)
{
    const int32_t id = maxID_ + 1;
    areaType->OnChange = ForwardToWorld();
    // Raises ELocked for a locked area type before maxID_ moves, so a refused one uses up no ID.
    areaType->SetID(id);
    maxID_ = id;
    // Emits the "tn", which reaches the world's handler because OnChange is already set. The area
    // type joins the registry only below, so that handler cannot look it up yet.
    areaType->Lock();
    if (nameIndexValid_) // appended last: the first of its name only when it is new
        nameIndex_.try_emplace(areaType->Name(), int(areaTypes_.size()));
    idIndex_[id] = int(areaTypes_.size());
    areaTypes_.push_back(std::move(areaType));
    return id;
}

int TGameData::IndexOfType(int32_t id) const
{
    const auto it = idIndex_.find(id);
    return it == idIndex_.end() ? -1 : it->second;
}

TAreaType* TGameData::TypeByID(int32_t id) const
{
    const int index = IndexOfType(id);
    return index < 0 ? nullptr : areaTypes_[size_t(index)].get();
}

TAreaType* TGameData::TypeAtCell(int32_t x, int32_t y) const
{
    return InGrid(x, y) ? TypeByID(GetCell(x, y)) : nullptr;
}

int TGameData::IndexOfName(const std::string& name) const
{
    if (!nameIndexValid_) {
        nameIndex_.clear();
        for (size_t i = 0; i < areaTypes_.size(); ++i)
            nameIndex_.try_emplace(areaTypes_[i]->Name(), int(i)); // the first one wins
        nameIndexValid_ = true;
    }
    const auto it = nameIndex_.find(name);
    return it == nameIndex_.end() ? -1 : it->second;
}

TAreaType* TGameData::TypeByName(const std::string& name) const
{
    const int index = IndexOfName(name);
    return index < 0 ? nullptr : areaTypes_[size_t(index)].get();
}

void TGameData::RemoveTypeByID(int32_t id)
{
    RemoveTypeAt(IndexOfType(id));
}

void TGameData::RemoveType(const TAreaType* areaType)
{
    if (areaType)
        RemoveTypeByID(areaType->ID());
}

void TGameData::RemoveTypeAt(int index)
{
    if (index < 0)
        return;
    auto& slot = areaTypes_.at(size_t(index));
    // Made while the area type still exists, since its ID is gone after the reset, and sent only
    // once the registry is consistent again.
    auto record = std::make_shared<TGameDataChange_Type_Remove>(slot->ID());
    idIndex_.erase(slot->ID());
    slot.reset();
    // Removing slot 1 of 4 moves the area type of slot 3 into slot 1, so registry order is not
    // kept. The last slot must skip this step: it has just been emptied, and there would be no ID
    // to read.
    if (&slot != &areaTypes_.back()) {
        slot = std::move(areaTypes_.back());
        idIndex_[slot->ID()] = index;
    }
    areaTypes_.pop_back();
    // The moved area type has a new slot, and another one may now be the first of its name.
    nameIndexValid_ = false;
    DoChange(std::move(record));
}

void TGameData::DoChange(PGameDataChange record) const
{
    if (OnChange)
        OnChange(std::move(record));
}

TGameDataChangeEvent TGameData::ForwardToWorld()
{
    // The handler holds this world's address, so the world must stay where it is while its area
    // types live; copying is deleted.
    return [this](PGameDataChange record) { DoChange(std::move(record)); };
}

template <class Each>
void TGameData::EachSnapshotRecord(Each&& each) const
{
    // The area goes first because applying it empties the grid, which would wipe out cells placed
    // before it.
    each(std::type_identity<TGameDataChange_Area_New>(), width_, height_);
    for (const auto& areaType : areaTypes_)
        areaType->EachSnapshotRecord(each);
    EachCellRecord(each);
}

template <class Each>
void TGameData::EachCellRecord(Each&& each) const
{
    // A column is left as soon as its count is used up: with 2 occupied cells at y = 1 and y = 4,
    // the rows from 5 on are not read.
    for (int32_t x = 0; size_t(x) < occupiedInColumn_.size(); ++x)
        for (int32_t y = 0, left = occupiedInColumn_[size_t(x)]; left > 0 && y < height_; ++y)
            if (const int32_t typeID = GetCell(x, y)) {
                each(std::type_identity<TGameDataChange_Area_Place>(), x, y, typeID);
                --left;
            }
}

void TGameData::Snapshot(TGameDataChangeList* list) const
{
    if (!list) {
        Log("ERROR: changelist = nil");
        return;
    }
    list->Clear();
    // The first argument is only a tag that carries the record's class; the parts are that class's
    // constructor arguments.
    EachSnapshotRecord([list](auto record, const auto&... parts) {
        list->Add(std::make_shared<typename decltype(record)::type>(parts...));
    });
}

const std::string& TGameData::CellsText() const
{
    // A flag is needed here, since a grid without occupied cells has a valid text that is empty.
    if (!cellsTextValid_) {
        cellsText_.clear();
        EachCellRecord(
            [this](auto record, const auto&... parts) { AppendRecordLine(cellsText_, record, parts...); });
        cellsTextValid_ = true;
    }
    return cellsText_;
}

std::string TGameData::SnapshotText() const
{
    std::string areaLine;
    AppendRecordLine(areaLine, std::type_identity<TGameDataChange_Area_New>(), width_, height_);
    const std::string& cellsText = CellsText();
    size_t size = areaLine.size() + cellsText.size();
    // This pass also brings each area type's kept text up to date, so the second pass only copies
    // and the reserved size holds.
    for (const auto& areaType : areaTypes_)
        size += areaType->SnapshotText().size();
    std::string text;
    text.reserve(size);
    // The order must match EachSnapshotRecord, or the text would differ from that of the list
    // Snapshot builds.
    text += areaLine;
    for (const auto& areaType : areaTypes_)
        text += areaType->SnapshotText();
    text += cellsText;
    return text;
}

void TGameData::ApplyList(const TGameDataChangeList& list)
{
    for (int i = 0; i < list.Count(); ++i)
        Apply(*list.Items(i));
}

// Chooses by the record's class, not its text. The changes run through the ordinary methods and so
// are announced again through OnChange; a "tn" is not, as ApplyTypeNew shows.
void TGameData::Apply(const TGameDataChange& record)
{
    if (auto* typeNew = dynamic_cast<const TGameDataChange_Type_New*>(&record)) {
        ApplyTypeNew(*typeNew);
    } else if (auto* picture = dynamic_cast<const TGameDataChange_Type_Picture*>(&record)) {
        if (TAreaType* areaType = TypeByID(picture->ID))
            areaType->SetPicture(picture->Picture);
    } else if (auto* header = dynamic_cast<const TGameDataChange_Type_Header*>(&record)) {
        if (TAreaType* areaType = TypeByID(header->ID))
            areaType->SetHeader(header->HeaderName, header->HeaderValue);
    } else if (auto* remove = dynamic_cast<const TGameDataChange_Type_Remove*>(&record)) {
        RemoveTypeByID(remove->ID);
    } else if (dynamic_cast<const TGameDataChange_Type_Clear*>(&record)) {
        Clear();
    } else if (auto* area = dynamic_cast<const TGameDataChange_Area_New*>(&record)) {
        NewArea(area->Width, area->Height);
    } else if (auto* place = dynamic_cast<const TGameDataChange_Area_Place*>(&record)) {
        Place(place->X, place->Y, place->TypeID);
    } else {
        Log("ERROR: unknown gamedatachange");
    }
}

void TGameData::ApplyTypeNew(const TGameDataChange_Type_New& record)
{
    // Only ever raised here, so AddAreaType stays above the IDs taken over: after a "tn" with ID 9
    // it gives 10.
    if (record.ID > maxID_)
        maxID_ = record.ID;
    auto areaType = std::make_unique<TAreaType>(std::string());
    areaType->SetID(record.ID);
    areaType->SetName(record.Name);
    areaType->Lock();
    // Set after Lock, so this "tn" is not sent on, while later changes of the area type are.
    areaType->OnChange = ForwardToWorld();
    // One area type per ID: a repeated announcement (every snapshot has one) takes the
    // place of the area type the world already holds.
    const int index = IndexOfType(record.ID);
    if (index < 0) {
        if (nameIndexValid_) // appended last: the first of its name only when it is new
            nameIndex_.try_emplace(record.Name, int(areaTypes_.size()));
        idIndex_[record.ID] = int(areaTypes_.size());
        areaTypes_.push_back(std::move(areaType));
        return;
    }
    // The same name in the same slot leaves the name index as it is.
    if (areaTypes_[size_t(index)]->Name() != record.Name)
        nameIndexValid_ = false;
    // Destroys the old area type, so pointers to it end here. The new one starts without picture
    // or headers until records that follow set them.
    areaTypes_[size_t(index)] = std::move(areaType);
}
