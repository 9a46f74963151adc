// The change journal that every pending list reads, and the data answer built on it.
#include "uChangeJournal.h"

#include "uWebServerConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using server::TChangeJournal;
using server::TJournalPiece;
using server::TPendingDataAnswer;
using server::TPendingList;

std::string Joined(const std::vector<TJournalPiece>& pieces)
{
    std::string text;
    for (const auto& piece : pieces)
        text.append(piece.Block->Bytes.get() + piece.Begin, piece.End - piece.Begin);
    return text;
}

// One send of a connection: its bytes, and where each of its pieces was read from.
struct TSend {
    std::string Bytes;
    std::vector<const char*> From;

    std::string Body() const { return Bytes.substr(Bytes.find("\r\n\r\n") + 4); }
};

// Collects what a connection sends.
class TSentBytes : public TWebServerBase {
public:
    void SendToClient(int64_t, std::span<const std::string_view> pieces) override
    {
        TSend& send = Sends.emplace_back();
        for (const std::string_view piece : pieces) {
            send.Bytes += piece;
            send.From.push_back(piece.data());
        }
    }
    void DisconnectClient(int64_t) override {}
    std::vector<TSend> Sends;
};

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
    journal.DropBefore(start);
    EXPECT_EQ(Joined(taken), "tn1|user1\r\n");
    EXPECT_EQ(Joined(journal.From(start)), "an20|20\r\n");
}

TEST(PendingDataAnswer, WritesItsOwnLinesThenTheJournal)
{
    std::mutex gameLock;
    TChangeJournal journal;
    journal.Add(TGameDataChange_Type_Remove(9)); // before the user's mark: not owed
    auto list = std::make_shared<TPendingList>();
    list->Own = std::make_shared<const std::string>("an20|20\r\n");
    list->Mark = journal.End();
    journal.Add(TGameDataChange_Area_Place(4, 5, 1));

    TSentBytes sent;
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
         [](TChangeJournal& journal, TPendingList&) { journal.Add(TGameDataChange_Type_Remove(3)); },
         "tr3\r\n"},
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
        std::mutex gameLock;
        TChangeJournal journal;
        auto list = std::make_shared<TPendingList>();
        list->Own = std::make_shared<const std::string>("an20|20\r\n");
        journal.Add(TGameDataChange_Area_Place(4, 5, 1));

        TSentBytes sent;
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

} // namespace
