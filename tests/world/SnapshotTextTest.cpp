// The world's snapshot text, which keeps each area type's lines and the cells' lines from
// one snapshot to the next, against the text of the snapshot's records, byte for byte,
// after every step of seeded random sequences of the world's operations.
#include "uGameData.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Each record's line followed by CRLF, from the records themselves.
std::string TextOfRecords(const TGameData& world)
{
    TGameDataChangeList list;
    world.Snapshot(&list);
    return list.AsText();
}

class RandomWorld {
public:
    explicit RandomWorld(unsigned seed) : random_(seed) { world.NewArea(5, 4); }

    template <class T>
    const T& Pick(const std::vector<T>& from)
    {
        return from[Below(from.size())];
    }

    size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    TAreaType* AnyType()
    {
        return world.TypeCount() ? world.Types(int(Below(size_t(world.TypeCount())))) : nullptr;
    }

    // A registered ID, one that is not (any more), or none.
    int32_t AnyID()
    {
        if (TAreaType* areaType = AnyType(); areaType && Below(4) != 0)
            return areaType->ID();
        return Pick<int32_t>({0, 1, 7, -3, world.MaxID() + 1});
    }

    TGameData world;

private:
    std::mt19937 random_;
};

struct Operation {
    const char* name;
    int weight;
    std::function<void(RandomWorld&)> apply;
};

const std::vector<std::string> Names{"user1", "user2", "a", "", "b|c"};
const std::vector<std::string> HeaderNames{"x", "X", "y", "Name", "z"};
const std::vector<std::string> Values{"", "3", "12", "16777215", "a|b"};

const std::vector<Operation> Operations{
    {"add an area type", 6,
     [](RandomWorld& r) { r.world.AddAreaType(std::make_unique<TAreaType>(r.Pick(Names))); }},
    {"set a picture", 6,
     [](RandomWorld& r) {
         if (TAreaType* areaType = r.AnyType())
             areaType->SetPicture(r.Pick(Values));
     }},
    // A name of any case sets the pair of that lowered name, or adds one.
    {"set a header", 10,
     [](RandomWorld& r) {
         if (TAreaType* areaType = r.AnyType())
             areaType->SetHeader(r.Pick(HeaderNames), r.Pick(Values));
     }},
    {"place a cell", 12,
     [](RandomWorld& r) {
         if (r.world.Width() && r.world.Height())
             r.world.Place(int32_t(r.Below(size_t(r.world.Width()))), int32_t(r.Below(size_t(r.world.Height()))),
                           r.AnyID());
     }},
    {"empty a cell", 6,
     [](RandomWorld& r) {
         if (r.world.Width() && r.world.Height())
             r.world.Place(int32_t(r.Below(size_t(r.world.Width()))), int32_t(r.Below(size_t(r.world.Height()))),
                           0);
     }},
    {"new area", 1, [](RandomWorld& r) { r.world.NewArea(int32_t(r.Below(7)), int32_t(r.Below(7))); }},
    {"clear the area types", 1, [](RandomWorld& r) { r.world.Clear(); }},
    // The last area type moves into the freed slot.
    {"remove at an index", 3,
     [](RandomWorld& r) {
         if (r.world.TypeCount())
             r.world.RemoveTypeAt(int(r.Below(size_t(r.world.TypeCount()))));
     }},
    {"remove by ID", 2, [](RandomWorld& r) { r.world.RemoveTypeByID(r.AnyID()); }},
    // A "tn" for a registered ID replaces that area type in its slot by a new one.
    {"apply a tn", 2, [](RandomWorld& r) { r.world.Apply(TGameDataChange_Type_New(r.AnyID(), r.Pick(Names))); }},
    {"apply its own snapshot", 1,
     [](RandomWorld& r) {
         TGameDataChangeList list;
         r.world.Snapshot(&list);
         r.world.ApplyList(list);
     }},
};

} // namespace

TEST(SnapshotText, EqualsTheTextOfTheRecordsAfterEveryStep)
{
    std::vector<int> weights;
    for (const Operation& operation : Operations)
        weights.push_back(operation.weight);
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        RandomWorld r(seed);
        std::mt19937 picks(seed);
        std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
        for (int step = 0; step < 1500; ++step) {
            // One to three operations, so that some area types and cells change more than
            // once between two snapshots.
            std::string done;
            for (size_t n = r.Below(3) + 1; n > 0; --n) {
                const Operation& operation = Operations[pick(picks)];
                operation.apply(r);
                done += std::string(" [") + operation.name + "]";
            }
            ASSERT_EQ(r.world.SnapshotText(), TextOfRecords(r.world))
                << "seed " << seed << ", step " << step << ":" << done;
        }
    }
}
