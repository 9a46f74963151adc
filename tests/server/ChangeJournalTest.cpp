// The change journal that every pending list reads, and the data answer built on it.
#include "uChangeJournal.h"

#include "RecordedSends.h"
#include "TestSupport.h"
#include "uWebServerConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using server::TChangeJournal;
using server::TJournalBlock;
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
    std::mutex gameLock;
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

} // namespace
