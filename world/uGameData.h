// The world: a grid of cells holding area type IDs, the registry of the area types it
// owns and its snapshot text, kept from one snapshot to the next; every change goes out
// as a change record through OnChange. Not thread-safe (a snapshot, though const, writes
// the kept text): the server uses it under the game lock, the client on its main thread.
#pragma once

#include "uAreaType.h"
#include "uGameDataChange.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class TGameData {
public:
    // The most cells a grid may have (4096 x 4096); NewArea refuses more.
    static constexpr int64_t MaxCells = 16777216;

    TGameData() = default;
    // Runs Clear, so its TGameDataChange_Type_Clear still reaches OnChange.
    ~TGameData();
    TGameData(const TGameData&) = delete;
    TGameData& operator=(const TGameData&) = delete;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    int32_t MaxID() const { return maxID_; }
    // Cell (x, y) is at CellIndex(x, y).
    const std::vector<int32_t>& Cells() const { return cells_; }

    // Destroys every area type and restarts IDs at 1; the cells stay. Emits "tc".
    void Clear();
    // An empty grid of width x height cells; area types stay. Emits "an". A negative size
    // or more than MaxCells cells is logged and refused, leaving the world as it was.
    void NewArea(int32_t width, int32_t height);

    int32_t CellIndex(int32_t x, int32_t y) const;
    bool InGrid(int32_t x, int32_t y) const;
    // 0 outside the grid.
    int32_t GetCell(int32_t x, int32_t y) const;
    // Sets the cell and emits "ap"; outside the grid it is logged and nothing happens.
    void Place(int32_t x, int32_t y, int32_t typeID);
    // Place with the area type's ID; nothing for no area type.
    void PlaceType(int32_t x, int32_t y, const TAreaType* areaType);

    // Takes over an open area type, gives it the next ID, locks it (its "tn" goes out
    // through OnChange) and returns that ID. A locked one raises ELocked and is dropped.
    int32_t AddAreaType(std::unique_ptr<TAreaType> areaType);

    // The area type with that ID (IDs are unique in a world), -1 / nullptr when none;
    // through an index of IDs to slots.
    int IndexOfType(int32_t id) const;
    TAreaType* TypeByID(int32_t id) const;
    // The area type of the cell's ID; nullptr for an empty cell, an unknown ID or a cell
    // outside the grid.
    TAreaType* TypeAtCell(int32_t x, int32_t y) const;
    // First area type with exactly that name (case-sensitive), -1 / nullptr when none.
    int IndexOfName(const std::string& name) const;
    TAreaType* TypeByName(const std::string& name) const;
    int TypeCount() const { return int(areaTypes_.size()); }
    // 0-based, in registry order; out of range raises std::out_of_range.
    TAreaType* Types(int index) const { return areaTypes_.at(size_t(index)).get(); }

    void RemoveTypeByID(int32_t id);
    // Nothing for no area type.
    void RemoveType(const TAreaType* areaType);
    // Destroys the area type at index, moves the last one into its slot and emits "tr".
    // Nothing for a negative index; past the end raises std::out_of_range.
    void RemoveTypeAt(int index);

    // Hands the record to OnChange; without a handler the record is dropped.
    void DoChange(PGameDataChange record) const;

    // Replaces the list's content by the whole world: "an", then per area type "tn", "tp"
    // and its "th" pairs, then every occupied cell column by column. Logs
    // "ERROR: changelist = nil" for no list.
    void Snapshot(TGameDataChangeList* list) const;
    // The text of that list, written without building its records, in one allocation of
    // its exact size: each area type's lines and the cells' lines are kept from the last
    // snapshot and written again only where the world changed since.
    std::string SnapshotText() const;
    void ApplyList(const TGameDataChangeList& list);
    // Performs the change the record describes. A "tn" for a registered ID replaces that
    // area type in its slot; "tp" and "th" for an unknown ID are ignored.
    void Apply(const TGameDataChange& record);

    TGameDataChangeEvent OnChange;

private:
    // The OnChange of every registered area type: its records go out as the world's.
    TGameDataChangeEvent ForwardToWorld();
    void ApplyTypeNew(const TGameDataChange_Type_New& record);
    // Calls each(std::type_identity<Record>(), arguments...) for each record of the
    // snapshot, in order: its class and what it is made of.
    template <class Each>
    void EachSnapshotRecord(Each&& each) const;
    // The same for the "ap" records of the occupied cells, column by column.
    template <class Each>
    void EachCellRecord(Each&& each) const;
    // The lines of the cells' records, each followed by CRLF.
    const std::string& CellsText() const;

    std::vector<int32_t> cells_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    // The occupied cells (not 0) of each column, so that a snapshot skips empty columns
    // and leaves a column at its last occupied cell; none for a world without cells.
    std::vector<int32_t> occupiedInColumn_;
    // CellsText's text, valid until the next Place or NewArea; its capacity stays.
    mutable std::string cellsText_;
    mutable bool cellsTextValid_ = false;
    std::vector<std::unique_ptr<TAreaType>> areaTypes_;
    int32_t maxID_ = 0;
    // The first index of every name, rebuilt at the first lookup after a removal (an
    // added area type joins it at once): a registered area type's name never changes,
    // and the server looks its users up by name at every move.
    mutable std::unordered_map<std::string, int> nameIndex_;
    mutable bool nameIndexValid_ = false;
    // The slot of every ID, kept with every change of the registry (a removal moves the
    // last area type into the freed slot), so that applying a record costs no search.
    std::unordered_map<int32_t, int> idIndex_;
    // A refused area is logged once while the refusals last (a client refuses the same
    // world at every snapshot); the cells of a refused area are dropped unlogged.
    bool areaRefused_ = false;
};
