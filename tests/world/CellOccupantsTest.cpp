// The index of who stands on which cell: arrivals stack, a leave uncovers the one who
// arrived last of those still there.
#include "uCellOccupants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Step {
    bool arrive;
    int32_t cell;
    int32_t id;
    int32_t shown; // what Leave gives; unused for an arrival
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

TEST(CellOccupants, ALeaveShowsTheLastToArriveOfThoseStillThere)
{
    const std::vector<Case> cases = {
        {"alone", {{true, 5, 1, 0}, {false, 5, 1, 0}}},
        {"the one below stays", {{true, 5, 1, 0}, {true, 5, 2, 0}, {false, 5, 2, 1}, {false, 5, 1, 0}}},
        {"the one below leaves first", {{true, 5, 1, 0}, {true, 5, 2, 0}, {false, 5, 1, 2}, {false, 5, 2, 0}}},
        {"the middle one leaves",
         {{true, 0, 1, 0}, {true, 0, 2, 0}, {true, 0, 3, 0}, {false, 0, 2, 3}, {false, 0, 3, 1}}},
        {"arriving again puts it on top",
         {{true, 7, 1, 0},
          {true, 7, 2, 0},
          {false, 7, 1, 2},
          {true, 7, 1, 0},
          {false, 7, 1, 2},
          {true, 7, 1, 0},
          {false, 7, 2, 1}}},
        {"cells are apart", {{true, 1, 1, 0}, {true, 2, 2, 0}, {false, 1, 1, 0}, {false, 2, 2, 0}}},
        {"nobody there", {{false, 9, 4, 0}}},
        {"another one leaves", {{true, 3, 1, 0}, {false, 3, 2, 1}, {false, 3, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCellOccupants occupants;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.arrive)
                occupants.Arrive(step.cell, step.id);
            else
                EXPECT_EQ(occupants.Leave(step.cell, step.id), step.shown) << "step " << i;
        }
    }
}

} // namespace
