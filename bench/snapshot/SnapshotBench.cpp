// The cost of one snapshot of the world as the server takes it at every login: a 20 x 20
// world holding N users made as a login makes them (name, "x" and "y" headers, a random
// colour, a cell), snapshotted with a few moves between two snapshots (as while players
// log in and play) and with none. Prints the median time per snapshot over rounds, of
// the snapshot text and of the records' text.
//   tavvik-snapshot-bench [users,users,...] [rounds]
#include "uConsts.h"
#include "uGameData.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t Side = 20;
constexpr int SnapshotsPerRound = 50;

struct TUsers {
    TGameData World;
    std::vector<TAreaType*> Types;
    std::mt19937 Random{1};

    explicit TUsers(int count)
    {
        World.NewArea(Side, Side);
        for (int n = 1; n <= count; ++n) {
            auto owned = std::make_unique<TAreaType>(UserTypeName(n));
            TAreaType* areaType = owned.get();
            World.AddAreaType(std::move(owned));
            Types.push_back(areaType);
            areaType->SetPicture(std::to_string(Random() % 16777216));
            Move(*areaType);
        }
    }

    // Sets a new "x" and "y" and places the user there, as a move does.
    void Move(TAreaType& areaType)
    {
        const int32_t x = int32_t(Random() % Side);
        const int32_t y = int32_t(Random() % Side);
        areaType.SetHeader("x", std::to_string(x));
        areaType.SetHeader("y", std::to_string(y));
        World.PlaceType(x, y, &areaType);
    }
};

// Median microseconds per snapshot of `take`, with `moves` moves before each one.
template <class Take>
double Median(TUsers& users, int moves, int rounds, Take take)
{
    std::vector<double> perSnapshot;
    size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        std::chrono::duration<double, std::micro> took{0};
        for (int i = 0; i < SnapshotsPerRound; ++i) {
            for (int m = 0; m < moves; ++m)
                users.Move(*users.Types[users.Random() % users.Types.size()]);
            const auto start = std::chrono::steady_clock::now();
            bytes += take(users.World).size();
            took += std::chrono::steady_clock::now() - start;
        }
        perSnapshot.push_back(took.count() / SnapshotsPerRound);
    }
    if (bytes == 0)
        std::puts("no text");
    std::sort(perSnapshot.begin(), perSnapshot.end());
    return perSnapshot[perSnapshot.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    std::stringstream list(argc > 1 ? argv[1] : "1000,5000");
    for (std::string size; std::getline(list, size, ',');)
        sizes.push_back(std::atoi(size.c_str()));
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    CRLF = "\r\n"; // what InitConstants sets; the bench needs none of its settings files
    for (const int count : sizes) {
        TUsers users(count);
        for (const int moves : {0, 10}) {
            const double text =
                Median(users, moves, rounds, [](const TGameData& world) { return world.SnapshotText(); });
            const double records = Median(users, moves, rounds, [](const TGameData& world) {
                TGameDataChangeList records;
                world.Snapshot(&records);
                return records.AsText();
            });
            std::printf("%d users, %d x %d, %2d moves between snapshots: SnapshotText median %.1f us, "
                        "records' text %.1f us (%d rounds of %d snapshots, %zu bytes)\n",
                        count, Side, Side, moves, text, records, rounds, SnapshotsPerRound,
                        users.World.SnapshotText().size());
        }
    }
    return 0;
}
