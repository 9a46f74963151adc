/*
 * Checks the two phases of an area type: while open it takes an ID and a name, and once locked it
 * takes a picture and headers. Most tests attach a ChangeRecorder to OnChange, perform operations
 * and compare the records and the state, written as one string, with what is expected. Lock is the
 * turning point, so the order of SetID, Lock and attaching the recorder decides which records a
 * test sees.
 */
#include "TestSupport.h"
#include "WorldTestSupport.h"
#include "uAreaType.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Strings = std::vector<std::string>;

// Everything an operation may change, to show that a refused one changed nothing.
std::string StateOf(const TAreaType& t)
{
    // Headers are appended in index order, so a comparison of two states also covers their order.
    std::string s = "ID=" + std::to_string(t.ID()) + " Name=" + t.Name() + " Picture=" + t.Picture()
                    + " Locked=" + (t.Locked() ? "1" : "0");
    for (int i = 0; i < t.HeaderCount(); ++i)
        s += " " + t.Headers(i).Name + "=" + t.Headers(i).Value;
    return s;
}

// What an operation is expected to throw: nothing, ELocked or ENotLocked.
enum class Raises { Nothing, Locked, NotLocked };

// An area type of ID 1, locked, whose change records are written down from then on.
class LockedAreaType : public ::testing::Test {
protected:
    // The order matters: SetID is refused after Lock, and the handler is attached last so that the
    // record Lock sends is not among those a test compares.
    LockedAreaType()
    {
        t.SetID(1);
        t.Lock();
        t.OnChange = recorder.Event();
    }

    TAreaType t{"a"};
    ChangeRecorder recorder;
};

} // namespace

TEST(AreaType, StartsOpenWithItsNameAndNothingElse)
{
    const TAreaType t("stone");
    EXPECT_EQ(StateOf(t), "ID=0 Name=stone Picture= Locked=0");
    EXPECT_EQ(t.FindHeader("x"), nullptr);
}

TEST(AreaType, IdentityOnlyBeforeLockPictureAndHeadersOnlyAfter)
{
    // Each row runs on a fresh area type of ID 2. In a header record the number between the bars
    // is the length of the name, which tells where the value begins: "th2|1|x1" is ID 2, a name of
    // one character, "x", and the value "1". Reading a missing header of a locked type neither
    // raises nor adds it.
    const struct {
        const char* name;
        bool locked;
        std::function<void(TAreaType&)> op;
        Raises raises;
        const char* message;
        Strings records;
        const char* state;
    } cases[] = {
        {"SetID open",
         false,
         [](TAreaType& t) { t.SetID(9); },
         Raises::Nothing,
         "",
         {},
         "ID=9 Name=a Picture= Locked=0"},
        {"SetID locked",
         true,
         [](TAreaType& t) { t.SetID(9); },
         Raises::Locked,
         "cannot set ID",
         {},
         "ID=2 Name=a Picture= Locked=1"},
        {"SetName open",
         false,
         [](TAreaType& t) { t.SetName("b"); },
         Raises::Nothing,
         "",
         {},
         "ID=2 Name=b Picture= Locked=0"},
        {"SetName locked",
         true,
         [](TAreaType& t) { t.SetName("b"); },
         Raises::Locked,
         "cannot set Name",
         {},
         "ID=2 Name=a Picture= Locked=1"},
        {"SetPicture open",
         false,
         [](TAreaType& t) { t.SetPicture("255"); },
         Raises::NotLocked,
         "cannot set picture",
         {},
         "ID=2 Name=a Picture= Locked=0"},
        {"SetPicture locked",
         true,
         [](TAreaType& t) { t.SetPicture("255"); },
         Raises::Nothing,
         "",
         {"tp2|255"},
         "ID=2 Name=a Picture=255 Locked=1"},
        {"SetHeader open",
         false,
         [](TAreaType& t) { t.SetHeader("x", "1"); },
         Raises::NotLocked,
         "cannot set header",
         {},
         "ID=2 Name=a Picture= Locked=0"},
        {"SetHeader locked",
         true,
         [](TAreaType& t) { t.SetHeader("x", "1"); },
         Raises::Nothing,
         "",
         {"th2|1|x1"},
         "ID=2 Name=a Picture= Locked=1 x=1"},
        {"GetHeader open",
         false,
         [](TAreaType& t) { t.GetHeader("x"); },
         Raises::NotLocked,
         "cannot get header",
         {},
         "ID=2 Name=a Picture= Locked=0"},
        {"GetHeader locked",
         true,
         [](TAreaType& t) { t.GetHeader("x"); },
         Raises::Nothing,
         "",
         {},
         "ID=2 Name=a Picture= Locked=1"},
        {"Lock open",
         false,
         [](TAreaType& t) { t.Lock(); },
         Raises::Nothing,
         "",
         {"tn2|a"},
         "ID=2 Name=a Picture= Locked=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TAreaType t("a");
        t.SetID(2);
        // Locking before the recorder is attached keeps "tn2|a" out of the locked rows; only the
        // row that calls Lock itself expects it.
        if (c.locked)
            t.Lock();
        ChangeRecorder recorder;
        t.OnChange = recorder.Event();
        try {
            c.op(t);
            // Reached only when the operation did not throw, so a missing exception fails here. An
            // exception of another type leaves the test body and fails it too.
            EXPECT_EQ(c.raises, Raises::Nothing);
        } catch (const ELocked& e) {
            EXPECT_EQ(c.raises, Raises::Locked);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const ENotLocked& e) {
            EXPECT_EQ(c.raises, Raises::NotLocked);
            EXPECT_STREQ(e.what(), c.message);
        }
        // Checked after a refusal as well: it must have sent no record and changed nothing.
        EXPECT_EQ(recorder.texts, c.records);
        EXPECT_EQ(StateOf(t), c.state);
    }
}

TEST(AreaType, LockAnnouncesIdentityAsItIsThenASecondLockIsOnlyLogged)
{
    TAreaType t("first");
    ChangeRecorder recorder;
    t.OnChange = recorder.Event();
    // None of these three calls sends a record. Lock then sends a single one with the values as
    // they stand, ID 8 and "second", so the passing ID 7 is never seen.
    t.SetID(7);
    t.SetName("second");
    t.SetID(8);
    t.Lock();
    EXPECT_EQ(recorder.texts, Strings{"tn8|second"});

    // Capturing starts after the first Lock, so the one line belongs to the second, which neither
    // throws nor repeats the record.
    LogCapture log;
    EXPECT_NO_THROW(t.Lock());
    EXPECT_EQ(log.Lines(), Strings{"ERROR: AreaType already locked"});
    EXPECT_EQ(recorder.texts, Strings{"tn8|second"});
    EXPECT_TRUE(t.Locked());
}

TEST_F(LockedAreaType, HeaderNamesAreStoredLoweredAndRecordsKeepTheNameAsPassed)
{
    // The stored name is "x" while the record carries "X5", so whoever reads the records has to
    // lower the name again. Lookups lower the name they are given, and an unknown one gives "".
    t.SetHeader("X", "5");
    ASSERT_EQ(t.HeaderCount(), 1);
    EXPECT_EQ(t.Headers(0).Name, "x");
    EXPECT_EQ(t.GetHeader("x"), "5");
    EXPECT_EQ(t.GetHeader("X"), "5");
    EXPECT_EQ(t.GetHeader("y"), "");
    EXPECT_EQ(recorder.texts, Strings{"th1|1|X5"});

    // Only A to Z are lowered: a Windows-1252 capital stays as it is.
    t.SetHeader("\xC0Z", "1");
    // C0 and E0 are the capital and small form of one accented letter in Windows-1252. Only the Z
    // was lowered, so the name with the small form is not found.
    EXPECT_EQ(t.Headers(1).Name, "\xC0z");
    EXPECT_EQ(t.FindHeader("\xE0z"), nullptr);
}

TEST_F(LockedAreaType, SettingAHeaderAgainKeepsOnePairInItsPlace)
{
    // "X" finds the pair stored as "x" and replaces its value in first place. Setting "y" to the
    // value it already has still sends a record, so records count calls and not differences.
    t.SetHeader("x", "1");
    t.SetHeader("y", "2");
    t.SetHeader("X", "3");
    t.SetHeader("y", "2");
    EXPECT_EQ(StateOf(t), "ID=1 Name=a Picture= Locked=1 x=3 y=2");
    EXPECT_EQ(recorder.texts, (Strings{"th1|1|x1", "th1|1|y2", "th1|1|X3", "th1|1|y2"}));
}

TEST(AreaType, WithoutAHandlerEveryOperationStillChangesTheAreaType)
{
    // OnChange is left empty here, so each operation has to work without calling it.
    TAreaType t("a");
    t.SetID(4);
    t.Lock();
    t.SetPicture("16777215");
    t.SetPicture("16777215");
    t.SetHeader("Name With Blanks", "v");
    EXPECT_EQ(StateOf(t), "ID=4 Name=a Picture=16777215 Locked=1 name with blanks=v");
}

TEST(AreaType, SnapshotTextFollowsEveryChange)
{
    // The steps build on one another, so a row's text holds what the rows before it did. The
    // picture line is there even when empty, and headers follow in the order they were first set.
    // Unlike a change record, the snapshot writes the lowered name: "X" set to "1" gives
    // "th3|1|x1". A bar in the name is written as it is.
    const struct {
        const char* name;
        std::function<void(TAreaType&)> op;
        const char* text;
    } steps[] = {
        {"as built", [](TAreaType&) {}, "tn0|a\r\ntp0|\r\n"},
        {"SetID", [](TAreaType& t) { t.SetID(3); }, "tn3|a\r\ntp3|\r\n"},
        {"SetName", [](TAreaType& t) { t.SetName("b|c"); }, "tn3|b|c\r\ntp3|\r\n"},
        {"Lock", [](TAreaType& t) { t.Lock(); }, "tn3|b|c\r\ntp3|\r\n"},
        {"SetPicture", [](TAreaType& t) { t.SetPicture("255"); }, "tn3|b|c\r\ntp3|255\r\n"},
        {"a new header", [](TAreaType& t) { t.SetHeader("X", "1"); }, "tn3|b|c\r\ntp3|255\r\nth3|1|x1\r\n"},
        {"another one", [](TAreaType& t) { t.SetHeader("yy", ""); },
         "tn3|b|c\r\ntp3|255\r\nth3|1|x1\r\nth3|2|yy\r\n"},
        {"the first again", [](TAreaType& t) { t.SetHeader("x", "12"); },
         "tn3|b|c\r\ntp3|255\r\nth3|1|x12\r\nth3|2|yy\r\n"},
        {"SetPicture empty", [](TAreaType& t) { t.SetPicture(""); },
         "tn3|b|c\r\ntp3|\r\nth3|1|x12\r\nth3|2|yy\r\n"},
    };
    TAreaType t("a");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.op(t);
        // The text is read after every step, so one kept from an earlier call and not renewed
        // would fail at the next change.
        EXPECT_EQ(t.SnapshotText(), step.text);
    }
}
