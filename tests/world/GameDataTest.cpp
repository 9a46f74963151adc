#include "TestSupport.h"
#include "WorldTestSupport.h"
#include "uGameData.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using Strings = std::vector<std::string>;

// A world whose every emitted record is recorded.
class GameDataTest : public ::testing::Test {
protected:
    GameDataTest() { world.OnChange = recorder.Event(); }

    TAreaType* AddUser(const std::string& name)
    {
        auto areaType = std::make_unique<TAreaType>(name);
        TAreaType* raw = areaType.get();
        world.AddAreaType(std::move(areaType));
        return raw;
    }

    std::vector<int32_t> TypeIDs() const
    {
        std::vector<int32_t> ids;
        for (int i = 0; i < world.TypeCount(); ++i)
            ids.push_back(world.Types(i)->ID());
        return ids;
    }

    // The text of the snapshot list, which the world also writes directly: both agree.
    std::string SnapshotText(const TGameData& of) const
    {
        TGameDataChangeList list;
        of.Snapshot(&list);
        EXPECT_EQ(of.SnapshotText(), list.AsText());
        return list.AsText();
    }

    ChangeRecorder recorder;
    TGameData world;
};

// A record of no class the world knows.
class TForeignChange : public TGameDataChange {
public:
    TForeignChange() : TGameDataChange("zz") {}
};

} // namespace

TEST_F(GameDataTest, NewAreaGivesEmptyCellsAndKeepsTheAreaTypes)
{
    AddUser("user1");
    world.NewArea(3, 2);
    EXPECT_EQ(world.Width(), 3);
    EXPECT_EQ(world.Height(), 2);
    EXPECT_EQ(world.Cells(), std::vector<int32_t>(6, 0));
    EXPECT_EQ(world.CellIndex(2, 1), 5);
    EXPECT_EQ(world.TypeCount(), 1);
    EXPECT_EQ(recorder.texts, (Strings{"tn1|user1", "an3|2"}));
}

TEST_F(GameDataTest, PlaceSetsTheCellAndEmitsEvenWhenNothingChanges)
{
    world.NewArea(3, 2);
    TAreaType* user = AddUser("user1");
    recorder.texts.clear();
    world.Place(2, 1, 9);
    world.Place(2, 1, 9);
    world.PlaceType(0, 1, user);
    EXPECT_EQ(world.GetCell(2, 1), 9);
    EXPECT_EQ(world.Cells()[size_t(world.CellIndex(0, 1))], 1);
    EXPECT_EQ(world.TypeAtCell(0, 1), user);
    EXPECT_EQ(world.TypeAtCell(2, 1), nullptr);
    EXPECT_EQ(world.TypeAtCell(0, 0), nullptr);
    EXPECT_EQ(recorder.texts, (Strings{"ap2|1|9", "ap2|1|9", "ap0|1|1"}));
}

TEST_F(GameDataTest, CoordinatesOutsideTheGridTouchNoCell)
{
    const struct {
        int32_t x, y;
    } outside[] = {{-1, 0},        {3, 0},        {0, 2}, {0, -1}, {3, 1}, {-1, -1}, {INT32_MIN, INT32_MAX},
                   {INT32_MAX, 0}, {2, INT32_MAX}};
    world.NewArea(3, 2);
    TAreaType* user = AddUser("user1");
    world.Place(0, 0, 1);
    recorder.texts.clear();
    const std::vector<int32_t> cells = world.Cells();
    for (const auto& c : outside) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        LogCapture log;
        EXPECT_EQ(world.GetCell(c.x, c.y), 0);
        EXPECT_EQ(world.TypeAtCell(c.x, c.y), nullptr);
        world.Place(c.x, c.y, 1);
        world.PlaceType(c.x, c.y, user);
        EXPECT_EQ(world.Cells(), cells);
        EXPECT_TRUE(recorder.texts.empty());
        EXPECT_EQ(log.Lines().size(), 2u);
    }
}

TEST_F(GameDataTest, AWorldWithoutCellsRefusesEveryCoordinate)
{
    EXPECT_EQ(world.GetCell(0, 0), 0);
    EXPECT_EQ(world.TypeAtCell(0, 0), nullptr);
    world.Place(0, 0, 1);
    EXPECT_TRUE(world.Cells().empty());
    EXPECT_TRUE(recorder.texts.empty());
}

TEST_F(GameDataTest, NewAreaRefusesNegativeSizesAndTooManyCellsWithOneLineWhileTheRefusalsLast)
{
    const struct {
        int32_t width, height;
    } refused[] = {{-1, 5},
                   {5, -1},
                   {-1, -1},
                   {4097, 4096},
                   {16777217, 1},
                   {1, 16777217},
                   {INT32_MAX, INT32_MAX},
                   {INT32_MIN, 0},
                   {65536, 65536}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        world.NewArea(3, 2);
        world.Place(1, 1, 4);
        recorder.texts.clear();
        const std::vector<int32_t> cells = world.Cells();
        LogCapture log;
        // A client is sent the same world at every snapshot, with the cells of the refused
        // area after it: one line says so, not one per snapshot or cell.
        for (int snapshot = 0; snapshot < 3; ++snapshot) {
            world.NewArea(c.width, c.height);
            world.Place(5000, 5000, 4);
        }
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].rfind("ERROR: area of ", 0), 0u);
        EXPECT_EQ(world.Width(), 3);
        EXPECT_EQ(world.Height(), 2);
        EXPECT_EQ(world.Cells(), cells);
        EXPECT_TRUE(recorder.texts.empty());
    }
}

TEST_F(GameDataTest, NewAreaAcceptsUpToTheCellLimit)
{
    const struct {
        int32_t width, height;
    } accepted[] = {{0, 0}, {0, 100000000}, {2147483647, 0}, {16777216, 1}, {1, 16777216}, {4096, 4096}};
    static_assert(TGameData::MaxCells == 4096 * 4096);
    for (const auto& c : accepted) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        world.NewArea(c.width, c.height);
        EXPECT_EQ(world.Width(), c.width);
        EXPECT_EQ(world.Height(), c.height);
        EXPECT_EQ(world.Cells().size(), size_t(int64_t(c.width) * c.height));
        // Nothing held or walked grows with a side when the other one is 0.
        EXPECT_EQ(world.SnapshotText(), "an" + std::to_string(c.width) + "|" + std::to_string(c.height) + "\r\n");
    }
    world.Place(4095, 4095, 2);
    EXPECT_EQ(world.GetCell(4095, 4095), 2);
}

TEST_F(GameDataTest, RegistrationHandsOutIdsInOrderAndNeverTwice)
{
    AddUser("user1");
    AddUser("user2");
    AddUser("user3");
    EXPECT_EQ(TypeIDs(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(world.Types(0)->Locked());

    world.RemoveTypeByID(1);
    EXPECT_EQ(TypeIDs(), (std::vector<int32_t>{3, 2}));
    auto fourth = std::make_unique<TAreaType>("user4");
    EXPECT_EQ(world.AddAreaType(std::move(fourth)), 4);
    EXPECT_EQ(TypeIDs(), (std::vector<int32_t>{3, 2, 4}));

    world.RemoveTypeAt(2);
    EXPECT_EQ(TypeIDs(), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(recorder.texts, (Strings{"tn1|user1", "tn2|user2", "tn3|user3", "tr1", "tn4|user4", "tr4"}));
}

TEST_F(GameDataTest, TheIndexOfIdsFollowsEveryRemovalAndTheClear)
{
    for (int32_t id = 1; id <= 5; ++id)
        AddUser(UserTypeName(id));
    // Each removal moves the last area type into the freed slot (none for the last one).
    const struct {
        const char* removal;
        int32_t id;
        std::vector<int32_t> left;
    } steps[] = {
        {"from the middle", 2, {1, 5, 3, 4}},
        {"the last", 4, {1, 5, 3}},
        {"the first", 1, {3, 5}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.removal);
        world.RemoveTypeByID(step.id);
        ASSERT_EQ(TypeIDs(), step.left);
        for (int slot = 0; slot < world.TypeCount(); ++slot)
            EXPECT_EQ(world.IndexOfType(world.Types(slot)->ID()), slot);
        EXPECT_EQ(world.TypeByID(step.id), nullptr);
    }
    EXPECT_EQ(world.TypeByName("user5"), world.TypeByID(5));
    world.Clear();
    EXPECT_EQ(world.IndexOfType(3), -1);
    EXPECT_EQ(world.AddAreaType(std::make_unique<TAreaType>(UserTypeName(1))), 1);
    EXPECT_EQ(world.IndexOfType(1), 0);
}

TEST_F(GameDataTest, RecordsOfRegisteredAreaTypesGoOutThroughTheWorld)
{
    TAreaType* user = AddUser("user1");
    user->SetHeader("X", "3");
    user->SetPicture("255");
    EXPECT_EQ(recorder.texts, (Strings{"tn1|user1", "th1|1|X3", "tp1|255"}));
}

TEST_F(GameDataTest, RemovingWhatIsNotThereDoesNothing)
{
    AddUser("user1");
    recorder.texts.clear();
    world.RemoveTypeByID(99);
    world.RemoveTypeAt(-1);
    world.RemoveType(nullptr);
    world.PlaceType(0, 0, nullptr);
    EXPECT_THROW(world.RemoveTypeAt(1), std::out_of_range);
    EXPECT_EQ(world.TypeCount(), 1);
    EXPECT_TRUE(recorder.texts.empty());
}

TEST_F(GameDataTest, ALockedAreaTypeIsRefusedWithoutUsingAnId)
{
    auto locked = std::make_unique<TAreaType>("x");
    locked->Lock();
    EXPECT_THROW(world.AddAreaType(std::move(locked)), ELocked);
    EXPECT_EQ(world.TypeCount(), 0);
    EXPECT_EQ(world.MaxID(), 0);
    EXPECT_EQ(AddUser("user1")->ID(), 1);
}

TEST_F(GameDataTest, ClearDropsTheAreaTypesKeepsTheCellsAndRestartsIds)
{
    world.NewArea(2, 2);
    AddUser("user1");
    AddUser("user2");
    world.Place(1, 1, 2);
    recorder.texts.clear();
    world.Clear();
    EXPECT_EQ(world.TypeCount(), 0);
    EXPECT_EQ(world.MaxID(), 0);
    EXPECT_EQ(world.GetCell(1, 1), 2);
    EXPECT_EQ(recorder.texts, Strings{"tc"});
    EXPECT_EQ(AddUser("again")->ID(), 1);
}

TEST(GameData, DestructionStillReportsTheClear)
{
    ChangeRecorder recorder;
    {
        TGameData world;
        world.OnChange = recorder.Event();
        world.AddAreaType(std::make_unique<TAreaType>("user1"));
    }
    EXPECT_EQ(recorder.texts, (Strings{"tn1|user1", "tc"}));
}

TEST_F(GameDataTest, LookupByNameIsCaseSensitiveAndGivesNothingForAnUnknownName)
{
    TAreaType* user = AddUser("user1");
    EXPECT_EQ(world.IndexOfName("user1"), 0);
    EXPECT_EQ(world.TypeByName("user1"), user);
    EXPECT_EQ(world.IndexOfName("User1"), -1);
    EXPECT_EQ(world.TypeByName("User1"), nullptr);
    EXPECT_EQ(world.TypeByName("user2"), nullptr);
    EXPECT_EQ(world.TypeByID(1), user);
    EXPECT_EQ(world.TypeByID(2), nullptr);
    EXPECT_EQ(world.IndexOfType(2), -1);
}

TEST_F(GameDataTest, LookupByNameFindsTheFirstOfANameAcrossAddsAndRemovals)
{
    TAreaType* first = AddUser("user1");
    EXPECT_EQ(world.TypeByName("user1"), first); // the index is built here
    TAreaType* second = AddUser("user2");
    TAreaType* same = AddUser("user1");
    EXPECT_EQ(world.TypeByName("user2"), second);
    EXPECT_EQ(world.TypeByName("user1"), first);
    world.RemoveType(first);
    EXPECT_EQ(world.TypeByName("user1"), same);
    EXPECT_EQ(world.TypeByName("user2"), second);
    TAreaType* third = AddUser("user3");
    EXPECT_EQ(world.TypeByName("user3"), third);
}

TEST_F(GameDataTest, SnapshotWritesTheWholeWorldInItsOrder)
{
    world.NewArea(20, 20);
    TAreaType* user = AddUser("user1");
    user->SetPicture("255");
    user->SetHeader("X", "3");
    user->SetHeader("y", "4");
    world.PlaceType(3, 4, user);
    recorder.texts.clear();

    TGameDataChangeList list("tc\r\ntr9\r\n");
    world.Snapshot(&list);
    const std::string text = "an20|20\r\ntn1|user1\r\ntp1|255\r\nth1|1|x3\r\nth1|1|y4\r\nap3|4|1\r\n";
    EXPECT_EQ(list.AsText(), text);
    EXPECT_EQ(world.SnapshotText(), text);
    EXPECT_TRUE(recorder.texts.empty());
}

TEST_F(GameDataTest, SnapshotOfAnEmptyWorld)
{
    EXPECT_EQ(SnapshotText(world), "an0|0\r\n");
    world.NewArea(20, 20);
    EXPECT_EQ(SnapshotText(world), "an20|20\r\n");
    AddUser("user1");
    EXPECT_EQ(SnapshotText(world), "an20|20\r\ntn1|user1\r\ntp1|\r\n");
}

TEST_F(GameDataTest, SnapshotListsOccupiedCellsColumnByColumn)
{
    world.NewArea(3, 3);
    world.Place(1, 0, 5);
    world.Place(0, 2, 6);
    world.Place(0, 1, 7);
    world.Place(2, 2, 8);
    world.Place(1, 1, 9);
    world.Place(1, 1, 0);
    EXPECT_EQ(SnapshotText(world), "an3|3\r\nap0|1|7\r\nap0|2|6\r\nap1|0|5\r\nap2|2|8\r\n");
}

TEST_F(GameDataTest, SnapshotWithoutAListIsLogged)
{
    LogCapture log;
    world.Snapshot(nullptr);
    EXPECT_EQ(log.Lines(), Strings{"ERROR: changelist = nil"});
}

TEST_F(GameDataTest, ApplyingASnapshotRebuildsTheSameWorld)
{
    world.NewArea(5, 4);
    AddUser("user1");
    TAreaType* b = AddUser("user2");
    AddUser("user3");
    world.RemoveTypeByID(1);
    b->SetHeader("X", "4");
    b->SetHeader("y", "3");
    b->SetPicture("8421504");
    world.PlaceType(4, 3, b);
    world.Place(0, 0, 77);

    TGameDataChangeList first;
    world.Snapshot(&first);
    TGameData copy;
    copy.ApplyList(first);
    EXPECT_EQ(SnapshotText(copy), first.AsText());
    EXPECT_EQ(copy.MaxID(), 3);
    EXPECT_EQ(copy.TypeAtCell(4, 3)->Name(), "user2");
}

TEST_F(GameDataTest, ASecondSnapshotOnTopKeepsOneAreaTypePerId)
{
    world.NewArea(4, 4);
    TAreaType* one = AddUser("user1");
    TAreaType* two = AddUser("user2");
    one->SetPicture("1");
    one->SetHeader("x", "0");
    two->SetPicture("2");
    world.PlaceType(0, 0, one);
    TGameDataChangeList list;
    world.Snapshot(&list);
    TGameData copy;
    copy.ApplyList(list);

    one->SetPicture("111");
    one->SetHeader("x", "2");
    world.Place(0, 0, 0);
    world.PlaceType(2, 0, one);
    world.Snapshot(&list);
    copy.ApplyList(list);
    copy.ApplyList(list);

    ASSERT_EQ(copy.TypeCount(), 2);
    EXPECT_EQ(copy.TypeByID(1)->Picture(), "111");
    EXPECT_EQ(copy.TypeByID(1)->GetHeader("x"), "2");
    EXPECT_EQ(copy.TypeByID(1)->HeaderCount(), 1);
    EXPECT_EQ(SnapshotText(copy), list.AsText());
}

TEST_F(GameDataTest, ApplyPerformsEachRecordAndEmitsAsTheOperationDoes)
{
    const TGameDataChangeList list("an3|2\r\ntn5|user5\r\ntp5|255\r\nth5|1|X7\r\nap2|1|5\r\ntn2|b\r\ntr5\r\n");
    world.ApplyList(list);
    // The lock of an applied type happens before its handler is set: no "tn" goes out.
    EXPECT_EQ(recorder.texts, (Strings{"an3|2", "tp5|255", "th5|1|X7", "ap2|1|5", "tr5"}));
    EXPECT_EQ(world.GetCell(2, 1), 5);
    EXPECT_EQ(TypeIDs(), std::vector<int32_t>{2});
    EXPECT_EQ(world.MaxID(), 5);

    recorder.texts.clear();
    world.Apply(TGameDataChange_Type_Clear());
    EXPECT_EQ(world.TypeCount(), 0);
    EXPECT_EQ(world.MaxID(), 0);
    EXPECT_EQ(recorder.texts, Strings{"tc"});
}

TEST_F(GameDataTest, ApplyIgnoresPicturesAndHeadersOfUnknownIds)
{
    world.ApplyList(TGameDataChangeList("tn1|a\r\ntp2|255\r\nth2|1|x1\r\ntr2\r\n"));
    ASSERT_EQ(world.TypeCount(), 1);
    EXPECT_EQ(world.Types(0)->Picture(), "");
    EXPECT_EQ(world.Types(0)->HeaderCount(), 0);
    EXPECT_TRUE(recorder.texts.empty());
}

TEST_F(GameDataTest, ApplyOfAnUnknownRecordIsLogged)
{
    world.NewArea(1, 1);
    recorder.texts.clear();
    LogCapture log;
    world.Apply(TForeignChange());
    EXPECT_EQ(log.Lines(), Strings{"ERROR: unknown gamedatachange"});
    EXPECT_TRUE(recorder.texts.empty());
    EXPECT_EQ(world.Width(), 1);
}
