// The change journal that every pending list reads, where the lists start in it, and the
// data answer built on it.
#include "uChangeJournal.h"

#include "RecordedSends.h"
#include "TestSupport.h"
#include "uGameClient.h"
#include "uGameData.h"
#include "uWebServerConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using server::TChangeJournal;
using server::TGameClient;
using server::TJournalBlock;
using server::TJournalPiece;
using server::TPendingDataAnswer;
using server::TPendingList;
using server::TPendingLists;

std::string Joined(const std::vector<TJournalPiece>& pieces)
{
    std::string text;
    for (const auto& piece : pieces)
        text.append(piece.Block->Bytes.get() + piece.Begin, piece.End - piece.Begin);
    return text;
}

TEST(ChangeJournal, ReadsTheLinesFromAMarkOnAcrossBlocks)
{
    TChangeJournal journal;
    EXPECT_TRUE(journal.From(journal.End()).empty());
    journal.Add(TGameDataChange_Area_Place(1, 2, 3));
    const uint64_t mark = journal.End();
    journal.Add(TGameDataChange_Type_Remove(7));
    // A text larger than a block gets a block of its own; the lines after it follow.
    const std::string big(TChangeJournal::BlockBytes + 10, 'x');
    journal.AddText(big + "\r\n");
    journal.Add(TGameDataChange_Type_Clear());

    EXPECT_EQ(Joined(journal.From(0)), "ap1|2|3\r\ntr7\r\n" + big + "\r\ntc\r\n");
    EXPECT_EQ(Joined(journal.From(mark)), "tr7\r\n" + big + "\r\ntc\r\n");
    EXPECT_EQ(Joined(journal.From(journal.End())), "");
}

TEST(ChangeJournal, DroppedBlocksStayReadableThroughPiecesTakenBefore)
{
    TChangeJournal journal;
    journal.Add(TGameDataChange_Type_New(1, "user1"));
    const std::vector<TJournalPiece> taken = journal.From(0);
    journal.AddText(std::string(TChangeJournal::BlockBytes, 'y')); // a new block
    const uint64_t start = journal.End();
    journal.Add(TGameDataChange_Area_New(20, 20));
    server::TReleased released;
    journal.DropBefore(start, released);
    EXPECT_EQ(Joined(taken), "tn1|user1\r\n");
    EXPECT_EQ(Joined(journal.From(start)), "an20|20\r\n");
}

TEST(PendingDataAnswer, WritesItsOwnLinesThenTheJournal)
{
    server::TGameLock gameLock;
    TChangeJournal journal;
    journal.Add(TGameDataChange_Type_Remove(9)); // before the user's mark: not owed
    auto list = std::make_shared<TPendingList>();
    list->Own = std::make_shared<const std::string>("an20|20\r\n");
    list->Mark = journal.End();
    journal.Add(TGameDataChange_Area_Place(4, 5, 1));

    TRecordedSends sent;
    TWebServerConnection connection(sent, 1);
    TPendingDataAnswer answer(gameLock, journal, list);
    answer.WriteResponse(connection);
    ASSERT_EQ(sent.Sends.size(), 1u);
    EXPECT_EQ(sent.Sends[0].Body(), "data\r\nan20|20\r\nap4|5|1\r\n");
    // Written from where the lines are kept, with no copy joining them.
    ASSERT_EQ(sent.Sends[0].From.size(), 3u);
    EXPECT_EQ(sent.Sends[0].From[1], list->Own->data());
    const TJournalPiece lines = journal.From(list->Mark).front();
    EXPECT_EQ(sent.Sends[0].From[2], lines.Block->Bytes.get() + lines.Begin);
}

TEST(PendingDataAnswer, GzippedCarriesTheSameTextAndSendsFinalSegmentsCompressedOnce)
{
    server::TGameLock gameLock;
    TChangeJournal journal;
    journal.Add(TGameDataChange_Type_Remove(9));
    auto list = std::make_shared<TPendingList>();
    list->Own = std::make_shared<const std::string>("an20|20\r\n");
    list->Mark = journal.End(); // inside the first segment: its rest goes as it is
    for (int i = 0; journal.End() < TChangeJournal::BlockBytes + 5 * TJournalBlock::SegmentBytes; ++i)
        journal.Add(TGameDataChange_Area_Place(i % 20, i % 17, i));

    TRecordedSends plain, gzipped;
    TWebServerConnection plainConnection(plain, 1), gzipConnection(gzipped, 2);
    TPendingDataAnswer(gameLock, journal, list).WriteResponse(plainConnection);
    for (int reader = 0; reader < 2; ++reader) {
        TPendingDataAnswer answer(gameLock, journal, list);
        answer.Gzip = true;
        answer.WriteResponse(gzipConnection);
    }
    ASSERT_EQ(gzipped.Sends.size(), 2u);
    const std::string& bytes = gzipped.Sends[0].Bytes;
    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos); // ended by the close, as the plain one
    EXPECT_EQ(Gunzipped(gzipped.Sends[0].Body()), plain.Sends[0].Body());
    EXPECT_LT(gzipped.Sends[0].Body().size(), plain.Sends[0].Body().size() / 2);
    EXPECT_EQ(gzipped.Sends[1].Bytes, gzipped.Sends[0].Bytes);

    // Every whole segment of the full block is sent from its one compressed form, to both
    // readers; the first segment, of which the range holds only a part, is not compressed.
    const TJournalPiece first = journal.From(list->Mark).front();
    const size_t segments = TChangeJournal::BlockBytes / TJournalBlock::SegmentBytes;
    for (size_t index = 1; index < segments; ++index) {
        SCOPED_TRACE(index);
        const char* compressed =
            first.Block->Segment(index, (index + 1) * TJournalBlock::SegmentBytes).Bytes.data();
        for (const TSend& send : gzipped.Sends)
            EXPECT_NE(std::find(send.From.begin(), send.From.end(), compressed), send.From.end());
    }
    for (const TSend& send : gzipped.Sends)
        EXPECT_NE(std::find(send.From.begin(), send.From.end(), first.Block->Bytes.get() + first.Begin),
                  send.From.end());
}

// What happens between writing an answer and its delivery, and what the next answer
// then carries.
struct DeliveryCase {
    std::string name;
    std::function<void(TChangeJournal&, TPendingList&)> meanwhile;
    std::string next;
};

TEST(PendingDataAnswer, DeliveredDropsExactlyWhatTheAnswerCarried)
{
    const std::vector<DeliveryCase> cases = {
        {"nothing", [](TChangeJournal&, TPendingList&) {}, ""},
        {"a record added",
         [](TChangeJournal& journal, TPendingList&) { journal.Add(TGameDataChange_Type_Remove(3)); }, "tr3\r\n"},
        {"two records added",
         [](TChangeJournal& journal, TPendingList&) {
             journal.Add(TGameDataChange_Area_Place(1, 1, 0));
             journal.Add(TGameDataChange_Type_Clear());
         },
         "ap1|1|0\r\ntc\r\n"},
        {"a snapshot replaced the list",
         [](TChangeJournal& journal, TPendingList& list) {
             list.Own.reset();
             list.Mark = journal.End();
             journal.AddText("an20|20\r\n");
             journal.Add(TGameDataChange_Type_Remove(3));
         },
         "an20|20\r\ntr3\r\n"},
        {"another answer was delivered first",
         [](TChangeJournal& journal, TPendingList& list) { list.Mark = journal.End(); }, ""},
    };
    for (const DeliveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        server::TGameLock gameLock;
        TChangeJournal journal;
        auto list = std::make_shared<TPendingList>();
        list->Own = std::make_shared<const std::string>("an20|20\r\n");
        journal.Add(TGameDataChange_Area_Place(4, 5, 1));

        TRecordedSends sent;
        TWebServerConnection connection(sent, 1);
        TPendingDataAnswer answer(gameLock, journal, list);
        answer.WriteResponse(connection);
        c.meanwhile(journal, *list);
        answer.Delivered();

        sent.Sends.clear();
        TPendingDataAnswer(gameLock, journal, list).WriteResponse(connection);
        ASSERT_EQ(sent.Sends.size(), 1u);
        EXPECT_EQ(sent.Sends[0].Body(), "data\r\n" + c.next);
    }
}

// A server's world whose every change goes to the pending lists, as the main interface
// hands them on, and the users who are logged in.
struct ListsFixture {
    ListsFixture()
    {
        world.OnChange = [this](PGameDataChange record) { lists.Changed(*record); };
        world.NewArea(40, 40);
    }
    TPendingList& LogIn()
    {
        clients.push_back(std::make_unique<TGameClient>(int32_t(clients.size() + 1), "Ann", "127.0.0.1"));
        lists.Start(*clients.back()->Changes, world);
        return *clients.back()->Changes;
    }
    // What the list carries: its own text, then the journal's lines from its mark.
    std::string Carried(const TPendingList& list) const
    {
        return (list.Own ? *list.Own : std::string()) + Joined(lists.Journal.From(list.Mark));
    }

    std::vector<std::unique_ptr<TGameClient>> clients;
    TPendingLists lists{clients};
    TGameData world;
};

TEST(PendingLists, ALoginStartsAtTheLastSnapshotOnlyWhileItAndTheLinesSinceHoldTheWorld)
{
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reusesnapshot 1" : "reusesnapshot 0");
        ListsFixture f;
        f.lists.ReuseSnapshot = reuse;
        const TPendingList& first = f.LogIn();
        EXPECT_EQ(f.Carried(first), "an40|40\r\n");
        f.world.Place(1, 2, 7); // a line as long as the text
        const TPendingList& second = f.LogIn();
        EXPECT_EQ(second.Own == first.Own, reuse);
        f.world.Place(2, 2, 7); // now the lines since are more than the text
        const TPendingList& third = f.LogIn();
        EXPECT_NE(third.Own, first.Own);
        // Each list's text and the lines after it give the world as it is now.
        for (const TPendingList* list : {&first, &second, &third})
            EXPECT_EQ(f.Carried(*list), f.world.SnapshotText());

        // A change while nobody is logged in is journaled for no one: the next login
        // cannot start at a snapshot taken before it.
        f.clients.clear();
        const uint64_t end = f.lists.Journal.End();
        f.world.Place(3, 3, 7);
        EXPECT_EQ(f.lists.Journal.End(), end);
        EXPECT_EQ(f.Carried(f.LogIn()), f.world.SnapshotText());
    }
}

TEST(PendingLists, TheTickStartsEveryListAtOneSnapshotAndReleasesTheLoginTexts)
{
    ListsFixture f;
    f.LogIn();
    f.world.Place(1, 1, 7);
    f.LogIn();
    const std::weak_ptr<const std::string> loginText = f.clients[0]->Changes->Own;
    server::TReleased released;
    f.lists.SnapshotForEveryList(f.world, released);
    EXPECT_FALSE(loginText.expired()); // freed by the tick's caller, once it has let go of the game lock
    released.clear();
    EXPECT_TRUE(loginText.expired());
    for (const auto& client : f.clients) {
        EXPECT_EQ(client->Changes->Own, nullptr);
        EXPECT_EQ(f.Carried(*client->Changes), f.world.SnapshotText());
    }
}

} // namespace
