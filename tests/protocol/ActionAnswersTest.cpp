// Answers: the exact response of each kind, the parser of response bodies as a table,
// and the shared ownership of a data answer's list.
#include "Convert.h"
#include "RecordedSends.h"
#include "TestSupport.h"
#include "uActionAnswers.h"
#include "uConsts.h"
#include "uWebServerConnection.h"

#include <gtest/gtest.h>

namespace {

// The full head up to and including the blank line, so a test only appends the body. The status
// holds code and text together, as in "400 ERROR".
std::string Header(const std::string& status)
{
    return "HTTP/1.1 " + status + "\r\nServer: " + ProgramName + "/" + ProgramVersion
           + "\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n";
}

// Writes the answer to a connection whose server records the sends. Each element is one send, so a
// list with one element shows that head and body went out together.
std::vector<std::string> Written(const TActionAnswer& answer)
{
    TRecordedSends server;
    TWebServerConnection connection(server, 1);
    answer.WriteResponse(connection);
    return server.Texts();
}

// Returns a new list on each call, so tests that compare ownership never share one by accident.
// Its text form is "an20|20\r\ntn1|user1\r\n".
std::shared_ptr<TGameDataChangeList> TwoRecords()
{
    auto list = std::make_shared<TGameDataChangeList>();
    list->Add(std::make_shared<TGameDataChange_Area_New>(20, 20));
    list->Add(std::make_shared<TGameDataChange_Type_New>(1, "user1"));
    return list;
}

using Sends = std::vector<std::string>;

} // namespace

TEST(WriteResponse, EachAnswerSendsItsHeaderAndBodyInOneSend)
{
    const std::string ok = Header("200 OK");
    EXPECT_EQ(Written(TActionAnswer_OK()), (Sends{ok + "ok\r\n"}));
    // The number ends the body with no line break after it, unlike the "ok" line and the data
    // records.
    EXPECT_EQ(Written(TActionAnswer_Login(3)), (Sends{ok + "login\r\n3"}));
    EXPECT_EQ(Written(TActionAnswer_Login(-7)), (Sends{ok + "login\r\n-7"}));
    // With a session cookie its Set-Cookie line follows the Server line.
    const std::string withCookie = "HTTP/1.1 200 OK\r\nServer: " + ProgramName + "/" + ProgramVersion
                                   + "\r\nSet-Cookie: tavvik_session=ab; Path=/\r\nContent-Type: text/plain"
                                     "\r\nConnection: Close\r\n\r\n";
    EXPECT_EQ(Written(TActionAnswer_Login(3, "tavvik_session=ab; Path=/")), (Sends{withCookie + "login\r\n3"}));
    EXPECT_EQ(Written(TActionAnswer_Data(TwoRecords())), (Sends{ok + "data\r\nan20|20\r\ntn1|user1\r\n"}));
    // An empty list is a valid answer and writes the same bytes as a missing list; the difference
    // lies in the log line checked in the next test.
    EXPECT_EQ(Written(TActionAnswer_Data(std::make_shared<TGameDataChangeList>())), (Sends{ok + "data\r\n"}));
    EXPECT_EQ(Written(TActionAnswer_Error("no such user")),
              (Sends{Header("400 ERROR") + "error\r\nno such user"}));
}

TEST(WriteResponse, ADataAnswerWithoutAListLogsAndWritesItsFirstLineOnly)
{
    LogCapture log;
    // Default construction leaves the answer with no list at all, which is not the same as an
    // empty one.
    const TActionAnswer_Data answer;
    EXPECT_EQ(Written(answer), (Sends{Header("200 OK") + "data\r\n"}));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR: no changes set"});
    // What the client makes of it: a data answer with an empty list.
    const auto parsed = ParseActionAnswer("data\r\n");
    // A fatal check, because the static_cast below relies on the type being right.
    ASSERT_NE(dynamic_cast<TActionAnswer_Data*>(parsed.get()), nullptr);
    EXPECT_EQ(static_cast<TActionAnswer_Data&>(*parsed).Changes->Count(), 0);
}

TEST(WriteResponse, WhatIsWrittenParsesBackToTheSameAnswer)
{
    std::vector<std::unique_ptr<TActionAnswer>> answers;
    answers.push_back(std::make_unique<TActionAnswer_OK>());
    answers.push_back(std::make_unique<TActionAnswer_Login>(17));
    answers.push_back(std::make_unique<TActionAnswer_Data>(TwoRecords()));
    answers.push_back(std::make_unique<TActionAnswer_Error>("bad | text"));
    for (const auto& answer : answers) {
        SCOPED_TRACE(ActionAnswerToStr(answer.get()));
        const Sends sent = Written(*answer);
        ASSERT_EQ(sent.size(), 1u);
        // The first blank line ends the head, and adding 4 steps over its "\r\n\r\n". For the
        // login answer this leaves "login\r\n17".
        const std::string body = sent[0].substr(sent[0].find("\r\n\r\n") + 4);
        const auto parsed = ParseActionAnswer(body);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(ActionAnswerToStr(parsed.get()), ActionAnswerToStr(answer.get()));
        // The name shows just the kind, so the bytes are compared too: a login that came back with
        // ID 7 in place of 17 would pass the line above and fail here.
        EXPECT_EQ(Written(*parsed), Written(*answer));
    }
}

namespace {

// For "none" and "EConvertError" there is no answer to look at, so value is left empty and not
// compared. The log must match exactly, so an empty list means that nothing may be logged.
struct ParseCase {
    std::string name, body;
    std::string kind;  // ActionAnswerToStr of the result, "none", or "EConvertError"
    std::string value; // UserID, the list's text, or ErrorText
    std::vector<std::string> log;
};

// Gives the kinds one comparable text form. An OK answer carries nothing and yields an empty
// string.
std::string ValueOf(const TActionAnswer& answer)
{
    if (auto* login = dynamic_cast<const TActionAnswer_Login*>(&answer))
        return std::to_string(login->UserID);
    if (auto* data = dynamic_cast<const TActionAnswer_Data*>(&answer))
        return data->Changes ? data->Changes->AsText() : "no list";
    if (auto* error = dynamic_cast<const TActionAnswer_Error*>(&answer))
        return error->ErrorText;
    return "";
}

} // namespace

TEST(ParseActionAnswer, ReadsTheKindFromTheFirstLineAndTheValueFromTheRest)
{
    // The word is empty here even for a body of "ok", because text without a CR has no finished
    // first line to take a word from.
    const std::string unknownEmpty = "ERROR: unknown action answer (\"\")";
    // The results fit these steps: line feeds are dropped, then the text is split at the first CR.
    // So "lo\ngin\r\n1\n7" becomes "login" and "17", and "error\r\na\r\nb" keeps the later CR as
    // "a\rb". The word is compared in lower case, which is why "Jump" is logged as "jump".
    const std::vector<ParseCase> cases = {
        {"ok", "ok\r\n", "OK", "", {}},
        {"OK in capitals", "OK\r\n", "OK", "", {}},
        {"ok with a rest", "ok\r\nignored", "OK", "", {}},
        {"login", "login\r\n5", "Login", "5", {}},
        {"login, line feeds dropped everywhere", "lo\ngin\r\n1\n7", "Login", "17", {}},
        {"login after a lone CR", "Login\r42", "Login", "42", {}},
        {"login not an integer", "login\r\nx", "EConvertError", "", {}},
        {"login without a value", "login\r\n", "EConvertError", "", {}},
        {"data with nothing after it", "data\r\n", "Data", "", {}},
        {"data with two records", "data\r\nan20|20\r\ntn1|user1\r\n", "Data", "an20|20\r\ntn1|user1\r\n", {}},
        {"data with a bad record", "data\r\nan20|x\r\n", "EConvertError", "", {}},
        {"error with a text", "error\r\nno such user", "Error", "no such user", {}},
        {"error alone", "error\r\n", "Error", "", {}},
        {"error text loses its line feeds", "error\r\na\r\nb", "Error", "a\rb", {}},
        {"html page, no CR", "<html><body>Tavvik</body></html>\n", "none", "", {unknownEmpty}},
        {"ok without a line break", "ok", "none", "", {unknownEmpty}},
        {"empty body", "", "none", "", {unknownEmpty}},
        {"unknown word", "Jump\r\n1", "none", "", {"ERROR: unknown action answer (\"jump\")"}},
        {"empty first line", "\r\nok", "none", "", {unknownEmpty}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps one case's log lines out of the next.
        LogCapture log;
        std::string kind;
        // Declared outside the try so that it is still null after a throw, which skips the value
        // check below.
        std::unique_ptr<TActionAnswer> answer;
        try {
            answer = ParseActionAnswer(c.body);
            kind = answer ? ActionAnswerToStr(answer.get()) : "none";
        } catch (const EConvertError&) {
            kind = "EConvertError";
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(log.Lines(), c.log);
        if (answer) {
            EXPECT_EQ(ValueOf(*answer), c.value);
        }
    }
}

TEST(DataAnswer, AListHandedInStaysItsGiversAndLivesWhileEitherHoldsIt)
{
    auto pending = TwoRecords();
    auto answer = std::make_unique<TActionAnswer_Data>(pending);
    // Watches the list without owning it, so expired() tells whether the pending pointer and the
    // answer have both let go.
    std::weak_ptr<TGameDataChangeList> watch = pending;

    // The giver lets go (a user logs out while the answer is in flight).
    pending.reset();
    // Fatal, because writing the answer makes sense only while its list is alive.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(Written(*answer), (Sends{Header("200 OK") + "data\r\nan20|20\r\ntn1|user1\r\n"}));
    answer.reset();
    EXPECT_TRUE(watch.expired());

    // Releasing the answer, or parsing into it, leaves the giver's list alone.
    pending = TwoRecords();
    answer = std::make_unique<TActionAnswer_Data>(pending);
    // Parsing has to put a new list into the answer; clearing and refilling the shared one would
    // change what pending holds, which the last check would show.
    answer->SetDataStr("tc\r\n");
    EXPECT_EQ(answer->Changes->AsText(), "tc\r\n");
    answer.reset();
    EXPECT_EQ(pending->AsText(), "an20|20\r\ntn1|user1\r\n");
}

TEST(DataAnswer, SetDataStrReplacesItsOwnListAndAFailedParseLeavesNone)
{
    TActionAnswer_Data answer;
    answer.SetDataStr("tc\r\n");
    // The answer is the sole owner of this list, so its expiry after the second call proves that
    // it was replaced and not added to.
    std::weak_ptr<TGameDataChangeList> first = answer.Changes;
    answer.SetDataStr("tr3\r\ntr4\r\n");
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(answer.Changes->Count(), 2);
    EXPECT_THROW(answer.SetDataStr("trx\r\n"), EConvertError);
    // After a failed parse the answer keeps neither the two earlier records nor a partly filled
    // list, so a caller that catches the error must expect null here.
    EXPECT_EQ(answer.Changes, nullptr);
}

TEST(ActionAnswers, DisplayNamesInTheirOrderAndUnknownForAnythingElse)
{
    // The temporary lives until the call has finished, so the raw pointer is valid while the name
    // is looked up.
    EXPECT_EQ(ActionAnswerToStr(std::make_unique<TActionAnswer_OK>().get()), "OK");
    EXPECT_EQ(ActionAnswerToStr(std::make_unique<TActionAnswer_Login>().get()), "Login");
    EXPECT_EQ(ActionAnswerToStr(std::make_unique<TActionAnswer_Data>().get()), "Data");
    EXPECT_EQ(ActionAnswerToStr(std::make_unique<TActionAnswer_Error>().get()), "Error");
    EXPECT_EQ(ActionAnswerToStr(nullptr), "unknown");
}
