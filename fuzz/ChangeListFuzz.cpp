// The change-record parser and the change list's text form, then the world that applies
// the records, as the client does with every data answer. Properties: parsing fails only
// by a conversion error; a record's own text parses back to the same text; a list's text
// parses back to the same records; applying never raises, keeps one area type per ID and
// a grid of Width x Height cells; and the world's snapshot rebuilds an equal world.
#include "FuzzSupport.h"

#include "Convert.h"
#include "uGameData.h"
#include "uGameDataChange.h"

#include <set>
#include <string>
#include <typeinfo>

namespace {

bool SameKind(const TGameDataChange& a, const TGameDataChange& b)
{
    return typeid(a) == typeid(b);
}

void CheckRecordRoundTrip(const PGameDataChange& record)
{
    const PGameDataChange again = ParseGameDataChange(record->AsText());
    FUZZ_CHECK(again && SameKind(*again, *record) && again->AsText() == record->AsText(),
               fuzz::Escaped(record->AsText()) + " came back as "
                   + (again ? fuzz::Escaped(again->AsText()) : "none"));
}

void CheckWorld(const TGameData& world)
{
    FUZZ_CHECK(world.Width() >= 0 && world.Height() >= 0
                   && int64_t(world.Cells().size()) == int64_t(world.Width()) * world.Height(),
               std::to_string(world.Width()) + " x " + std::to_string(world.Height()) + " with "
                   + std::to_string(world.Cells().size()) + " cells");
    std::set<int32_t> ids;
    for (int i = 0; i < world.TypeCount(); ++i)
        FUZZ_CHECK(ids.insert(world.Types(i)->ID()).second,
                   "two area types with ID " + std::to_string(world.Types(i)->ID()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // One line as it stands, without the list's trimming and splitting.
    try {
        if (const PGameDataChange record = ParseGameDataChange(text))
            CheckRecordRoundTrip(record);
    } catch (const EConvertError&) {
    }

    TGameDataChangeList list;
    try {
        list.AddFromText(text);
    } catch (const EConvertError&) {
        // The records before the bad field stay in the list.
    }
    for (int i = 0; i < list.Count(); ++i)
        CheckRecordRoundTrip(list.Items(i));
    const TGameDataChangeList again(list.AsText());
    FUZZ_CHECK(again.AsText() == list.AsText(),
               fuzz::Escaped(list.AsText()) + " came back as " + fuzz::Escaped(again.AsText()));

    TGameDataChangeList emitted;
    {
        TGameData world;
        world.OnChange = [&](PGameDataChange record) { emitted.Add(std::move(record)); };
        world.ApplyList(list);
        CheckWorld(world);

        TGameDataChangeList snapshot;
        world.Snapshot(&snapshot);
        TGameData copy;
        copy.ApplyList(snapshot);
        CheckWorld(copy);
        TGameDataChangeList copySnapshot;
        copy.Snapshot(&copySnapshot);
        FUZZ_CHECK(copySnapshot.AsText() == snapshot.AsText(),
                   fuzz::Escaped(snapshot.AsText()) + " rebuilt as " + fuzz::Escaped(copySnapshot.AsText()));
    }
    fuzz::FinishInput();
    return 0;
}
