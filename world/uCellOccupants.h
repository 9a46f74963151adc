// Who stands on which cell: for every occupied cell the area type IDs standing there, in
// the order they arrived. The server's main interface keeps one beside its world and uses
// it under the game lock to tell which user a cell shows once another one leaves it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

class TCellOccupants {
public:
    // The ID now stands on the cell (the one it shows), above those already there.
    void Arrive(int32_t cell, int32_t id);
    // The ID leaves the cell; gives the ID the cell shows now: the one that arrived last
    // of those still there, 0 when none is. An ID not standing there changes nothing.
    int32_t Leave(int32_t cell, int32_t id);

private:
    // Only occupied cells have an entry; a cell seldom holds more than a few IDs.
    std::unordered_map<int32_t, std::vector<int32_t>> cells_;
};
