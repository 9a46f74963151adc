/*
 * Keeps each cell's IDs in arrival order, so that after a departure the newest one left is at the
 * back.
 */
#include "uCellOccupants.h"

#include <algorithm>

void TCellOccupants::Arrive(int32_t cell, int32_t id)
{
    cells_[cell].push_back(id);
}

int32_t TCellOccupants::Leave(int32_t cell, int32_t id)
{
    const auto it = cells_.find(cell);
    if (it == cells_.end())
        return 0;
    std::vector<int32_t>& ids = it->second;
    const auto at = std::find(ids.begin(), ids.end(), id);
    // Only the earliest match goes; an ID that arrived twice still stands here after one Leave.
    if (at != ids.end())
        ids.erase(at);
    if (ids.empty()) {
        cells_.erase(it);
        return 0;
    }
    return ids.back();
}
