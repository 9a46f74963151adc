#include "Convert.h"
#include "TestSupport.h"
#include "WorldTestSupport.h"
#include "uGameDataChange.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <thread>

namespace {

using Strings = std::vector<std::string>;

struct RecordCase {
    const char* name;
    std::function<PGameDataChange()> make;
    const char* text;
    const char* fields;
};

const RecordCase recordCases[] = {
    {"type new", [] { return std::make_shared<TGameDataChange_Type_New>(3, "user3"); }, "tn3|user3",
     "Type_New ID=3 Name=[user3]"},
    {"type new, name holding bars", [] { return std::make_shared<TGameDataChange_Type_New>(12, "a|b||c"); },
     "tn12|a|b||c", "Type_New ID=12 Name=[a|b||c]"},
    {"type new, negative ID, empty name", [] { return std::make_shared<TGameDataChange_Type_New>(-5, ""); },
     "tn-5|", "Type_New ID=-5 Name=[]"},
    {"picture", [] { return std::make_shared<TGameDataChange_Type_Picture>(3, "8421504"); }, "tp3|8421504",
     "Type_Picture ID=3 Picture=[8421504]"},
    {"picture, empty", [] { return std::make_shared<TGameDataChange_Type_Picture>(1, ""); }, "tp1|",
     "Type_Picture ID=1 Picture=[]"},
    {"header", [] { return std::make_shared<TGameDataChange_Type_Header>(3, "x", "17"); }, "th3|1|x17",
     "Type_Header ID=3 HeaderName=[x] HeaderValue=[17]"},
    {"header, name with blanks and bars",
     [] { return std::make_shared<TGameDataChange_Type_Header>(2, "a b|c ", "v|1"); }, "th2|6|a b|c v|1",
     "Type_Header ID=2 HeaderName=[a b|c ] HeaderValue=[v|1]"},
    {"header, empty name and value", [] { return std::make_shared<TGameDataChange_Type_Header>(4, "", ""); },
     "th4|0|", "Type_Header ID=4 HeaderName=[] HeaderValue=[]"},
    {"header, name of ten characters",
     [] { return std::make_shared<TGameDataChange_Type_Header>(1, "0123456789", "5"); }, "th1|10|01234567895",
     "Type_Header ID=1 HeaderName=[0123456789] HeaderValue=[5]"},
    {"remove", [] { return std::make_shared<TGameDataChange_Type_Remove>(3); }, "tr3", "Type_Remove ID=3"},
    {"remove, extreme ID", [] { return std::make_shared<TGameDataChange_Type_Remove>(INT32_MIN); },
     "tr-2147483648", "Type_Remove ID=-2147483648"},
    {"clear", [] { return std::make_shared<TGameDataChange_Type_Clear>(); }, "tc", "Type_Clear"},
    {"area new", [] { return std::make_shared<TGameDataChange_Area_New>(20, 20); }, "an20|20",
     "Area_New Width=20 Height=20"},
    {"area new, empty", [] { return std::make_shared<TGameDataChange_Area_New>(0, 0); }, "an0|0",
     "Area_New Width=0 Height=0"},
    {"place", [] { return std::make_shared<TGameDataChange_Area_Place>(4, 7, 3); }, "ap4|7|3",
     "Area_Place X=4 Y=7 TypeID=3"},
    {"place, negative and large", [] { return std::make_shared<TGameDataChange_Area_Place>(-1, INT32_MAX, 0); },
     "ap-1|2147483647|0", "Area_Place X=-1 Y=2147483647 TypeID=0"},
};

} // namespace

TEST(GameDataChange, EveryKindWritesItsLineAndParsesBackToEqualFields)
{
    for (const auto& c : recordCases) {
        SCOPED_TRACE(c.name);
        const PGameDataChange record = c.make();
        ASSERT_EQ(Fields(*record), c.fields);
        EXPECT_EQ(record->AsText(), c.text);
        const PGameDataChange parsed = ParseGameDataChange(record->AsText());
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(Fields(*parsed), c.fields);
    }
}

TEST(GameDataChangeList, TextOfAListParsesBackToTheSameRecordsInOrder)
{
    TGameDataChangeList list;
    Strings expected;
    for (const auto& c : recordCases) {
        list.Add(c.make());
        expected.push_back(c.fields);
    }
    const TGameDataChangeList parsed(list.AsText());
    EXPECT_EQ(FieldsOf(parsed), expected);
    EXPECT_EQ(parsed.AsText(), list.AsText());
}

TEST(GameDataChangeList, TextIsEachLineFollowedByCrLf)
{
    TGameDataChangeList list;
    EXPECT_EQ(list.AsText(), "");

    list.Add(std::make_shared<TGameDataChange_Type_Clear>());
    EXPECT_EQ(list.AsText(), "tc\r\n");

    list.Clear();
    list.Add(std::make_shared<TGameDataChange_Area_New>(20, 20));
    list.Add(std::make_shared<TGameDataChange_Type_New>(1, "user1"));
    const std::string text = list.AsText();
    EXPECT_EQ(text.size(), 20u);
    EXPECT_EQ(text, "an20|20\r\ntn1|user1\r\n");
}

TEST(GameDataChangeList, AddOfNothingLeavesTheListAsItWas)
{
    TGameDataChangeList list("tc");
    list.Add(nullptr);
    EXPECT_EQ(TextsOf(list), Strings{"tc"});
}

TEST(GameDataChangeList, OneRecordStandsInTwoListsAndOutlivesOnesClear)
{
    std::weak_ptr<const TGameDataChange> watch;
    TGameDataChangeList a;
    TGameDataChangeList b;
    {
        auto record = std::make_shared<TGameDataChange_Type_New>(7, "user7");
        watch = record;
        a.Add(record);
        b.Add(record);
    }
    EXPECT_EQ(a.Items(0).get(), b.Items(0).get());
    a.Clear();
    EXPECT_EQ(a.Count(), 0);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(b.Items(0)->AsText(), "tn7|user7");
    b.Clear();
    EXPECT_TRUE(watch.expired());
}

// The server hands one record to the pending list of every user, and those lists are
// written and read from several threads; a record is never written after it is built.
TEST(GameDataChangeList, OneRecordServesListsOnSeveralThreads)
{
    const PGameDataChange record = std::make_shared<TGameDataChange_Type_Header>(3, "x", "17");
    constexpr int threadCount = 4;
    constexpr int rounds = 200;
    std::vector<std::string> texts(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            TGameDataChangeList list;
            for (int i = 0; i < rounds; ++i) {
                list.Add(record);
                list.Add(record);
                texts[size_t(t)] = list.AsText();
                list.Clear();
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& text : texts)
        EXPECT_EQ(text, "th3|1|x17\r\nth3|1|x17\r\n");
    EXPECT_EQ(record.use_count(), 1);
}

TEST(GameDataChangeList, SplitsLinesAtCarriageReturnsAndDropsLineFeeds)
{
    const struct {
        const char* name;
        const char* text;
        Strings records;
    } cases[] = {
        {"empty text", "", {}},
        {"lines ended by CR LF", "tr1\r\ntr2\r\n", {"tr1", "tr2"}},
        {"lines separated by a lone CR", "tr1\rtr2", {"tr1", "tr2"}},
        {"lines separated by LF alone run together", "tn1|a\ntn2|b", {"tn1|atn2|b"}},
        {"LF inside a line is dropped", "tn1|ab\nc\r\n", {"tn1|abc"}},
        {"empty and blank lines are skipped", "\r\n\r\n   \r\n\t\r\ntc\r\n\r\n", {"tc"}},
        {"lines are trimmed", "  tr5  \r\n\ttp1|7 \r", {"tr5", "tp1|7"}},
        {"tc followed by anything is a clear", "tc and more\r\n", {"tc"}},
        {"a header value loses trailing blanks", "th1|1|x5  \r\n", {"th1|1|x5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(TextsOf(TGameDataChangeList(c.text)), c.records);
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(ParseGameDataChange, UnknownCodesAndOneCharacterLinesAreLoggedAndSkipped)
{
    const struct {
        const char* line;
        const char* logged;
    } cases[] = {
        {"x", "ERROR: unknown ChangeType (\"x\")"},   {"TN1|a", "ERROR: unknown ChangeType (\"TN1|a\")"},
        {"Tc", "ERROR: unknown ChangeType (\"Tc\")"}, {"zz9|b", "ERROR: unknown ChangeType (\"zz9|b\")"},
        {"t", "ERROR: unknown ChangeType (\"t\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        EXPECT_EQ(ParseGameDataChange(c.line), nullptr);
        EXPECT_EQ(log.Lines(), Strings{c.logged});
    }
    LogCapture log;
    EXPECT_EQ(ParseGameDataChange(""), nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(GameDataChangeList, ParsingGoesOnAfterALoggedLine)
{
    LogCapture log;
    const TGameDataChangeList list("tr1\r\nTN1|a\r\nq\r\ntr2\r\n");
    EXPECT_EQ(TextsOf(list), (Strings{"tr1", "tr2"}));
    EXPECT_EQ(log.Lines(),
              (Strings{"ERROR: unknown ChangeType (\"TN1|a\")", "ERROR: unknown ChangeType (\"q\")"}));
}

TEST(ParseGameDataChange, AFieldThatIsNoIntegerRaisesConvertError)
{
    const char* lines[] = {
        "tnx|a", "tn|a",  "tn5",    "tn 5 |a", "tp|7",    "tpa|7",     "th1|x|ab",        "th|1|ab",
        "th1|2", "th1",   "tr",     "tr1x",    "tr 1 ",   "an20",      "an20|",           "an|20",
        "an2|x", "ap1|2", "ap1||3", "ap1|2|",  "apx|2|3", "ap1|2|3|4", "tn99999999999|a",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_THROW(ParseGameDataChange(line), EConvertError);
    }
}

TEST(GameDataChangeList, ConvertErrorStopsTheParseAndKeepsEarlierRecords)
{
    TGameDataChangeList list;
    EXPECT_THROW(list.AddFromText("tc\r\nan1|1\r\ntnx|a\r\ntr1\r\n"), EConvertError);
    EXPECT_EQ(TextsOf(list), (Strings{"tc", "an1|1"}));
}

TEST(ParseGameDataChange, HeaderLengthDecidesWhereTheNameEnds)
{
    const struct {
        const char* line;
        const char* fields;
    } cases[] = {
        {"th1|9|ab", "Type_Header ID=1 HeaderName=[ab] HeaderValue=[]"},
        {"th1|2|ab", "Type_Header ID=1 HeaderName=[ab] HeaderValue=[]"},
        {"th1|0|ab", "Type_Header ID=1 HeaderName=[] HeaderValue=[ab]"},
        {"th1|-2|ab", "Type_Header ID=1 HeaderName=[] HeaderValue=[ab]"},
        {"th1|3|a|bc|d", "Type_Header ID=1 HeaderName=[a|b] HeaderValue=[c|d]"},
        {"th1| 1|xy", "Type_Header ID=1 HeaderName=[x] HeaderValue=[y]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const PGameDataChange record = ParseGameDataChange(c.line);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(Fields(*record), c.fields);
    }
}
