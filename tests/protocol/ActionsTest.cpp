// Actions: the decoder of requests as a table of cases, and the client's request form.
#include "Convert.h"
#include "TestSupport.h"
#include "uActions.h"

#include <gtest/gtest.h>

namespace {

// The userID and data fields count only when an action comes back, so they are 0 and empty in the
// cases that end in "none" or an error. For actions that carry no data, the data field is not
// compared either.
struct DecodeCase {
    std::string pathRest, body;
    std::string kind; // ActionToStr of the result, "none", or "EConvertError"
    int32_t userID;
    std::string data; // GetDataStr of a data action
    std::vector<std::string> log;
};

// Both lines may appear for one request, in this order. For "5" there is no slash, so the missing
// ID is logged, the whole text is read as the ID, and the empty action word is then refused as
// well.
const std::string NoID = "ERROR: no ID found in HttpRequest";
const std::string Bad = "ERROR: bad action";

} // namespace

// The order of the steps shows in the failures. The ID is converted before the word is judged, so
// "jump/x" throws without logging a bad action, while "jump/1" logs it and gives none. The text
// after the first slash must be an integer as a whole, so "move/4/x" throws on "4/x".
TEST(DecodeAction, FollowsItsStepsForEveryKindOfRequest)
{
    // A move's direction is kept in one byte, so larger and negative numbers wrap: 259 - 256 gives
    // 3, and -1 gives 255. An ID gets no such treatment: 99999999999 does not fit 32 bits and
    // throws. A login's text is kept as it is, with its spaces and line breaks.
    const std::vector<DecodeCase> cases = {
        {"data/7", "any body", "GetData", 7, "", {}},
        {"DATA/7", "", "GetData", 7, "", {}},
        {"Move/2", "3", "Move", 2, "3", {}},
        {"move/2", "259", "Move", 2, "3", {}},
        {"move/2", "-1", "Move", 2, "255", {}},
        {"move/2", "  1", "Move", 2, "1", {}},
        {"move/2", "", "EConvertError", 0, "", {}},
        {"move/2", "x", "EConvertError", 0, "", {}},
        {"login/0", "", "Login", 0, "", {}},
        {"login/0", "big bear", "Login", 0, "big bear", {}},
        {"LOGIN/9", " a\r\nb ", "Login", 9, " a\r\nb ", {}},
        {"logout/-3", "ignored", "Logout", -3, "", {}},
        {"use/1", "", "Use", 1, "", {}},
        {"fire/1", "", "Fire", 1, "", {}},
        {"data/ 12", "", "GetData", 12, "", {}},
        {"jump/1", "", "none", 0, "", {Bad}},
        {"/5", "", "none", 0, "", {Bad}},
        {"5", "", "none", 0, "", {NoID, Bad}},
        {"login", "nick", "EConvertError", 0, "", {NoID}},
        {"", "", "EConvertError", 0, "", {NoID}},
        {"jump/x", "", "EConvertError", 0, "", {}},
        {"move/4/x", "1", "EConvertError", 0, "", {}},
        {"data/", "", "EConvertError", 0, "", {}},
        {"data/99999999999", "", "EConvertError", 0, "", {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE("\"" + c.pathRest + "\" with body \"" + c.body + "\"");
        LogCapture log;
        std::string kind;
        // Stays null both for an unknown action and after a throw, so the checks on its contents
        // are skipped in either case.
        std::unique_ptr<TAction> action;
        try {
            action = DecodeAction(c.pathRest, c.body);
            kind = action ? ActionToStr(action.get()) : "none";
        } catch (const EConvertError&) {
            kind = "EConvertError";
        }
        EXPECT_EQ(kind, c.kind);
        // Compared after a throw too, since "login" without a slash logs the missing ID before its
        // conversion fails.
        EXPECT_EQ(log.Lines(), c.log);
        if (!action)
            continue;
        EXPECT_EQ(action->UserID, c.userID);
        // The body given to an action without data, such as "ignored" for logout, leaves nothing
        // to compare.
        if (auto* withData = dynamic_cast<TAction__Data*>(action.get())) {
            EXPECT_EQ(withData->GetDataStr(), c.data);
        }
    }
}

TEST(Actions, RequestPathsAndDataDecodeBackToTheSameAction)
{
    std::vector<std::unique_ptr<TAction>> actions;
    actions.push_back(std::make_unique<TAction_Login>("big bear"));
    actions.push_back(std::make_unique<TAction_Logout>());
    actions.push_back(std::make_unique<TAction_Move>(TAction_Move::Right));
    actions.push_back(std::make_unique<TAction_Use>());
    actions.push_back(std::make_unique<TAction_Fire>());
    actions.push_back(std::make_unique<TAction_GetData>());
    // The paths and the IDs below run in step with the actions added above, so a new action needs
    // an entry in all three lists. The -3 shows that the sign survives the path.
    const std::vector<std::string> paths = {"login/0", "logout/-3", "move/4", "use/5", "fire/6", "data/12"};
    const std::vector<int32_t> ids = {0, -3, 4, 5, 6, 12};
    for (size_t i = 0; i < actions.size(); ++i) {
        TAction& action = *actions[i];
        SCOPED_TRACE(ActionToStr(&action));
        action.UserID = ids[i];
        EXPECT_EQ(action.GetRequestPath(), paths[i]);
        auto* withData = dynamic_cast<TAction__Data*>(&action);
        // Mirrors what a client sends: the data as the body, or an empty body for actions that
        // have none.
        const std::string body = withData ? withData->GetDataStr() : "";
        const std::unique_ptr<TAction> decoded = DecodeAction(action.GetRequestPath(), body);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(ActionToStr(decoded.get()), ActionToStr(&action));
        EXPECT_EQ(decoded->UserID, action.UserID);
        if (withData) {
            // The cast to a reference throws if the decoded action carries no data, so a wrong
            // type fails the test here.
            EXPECT_EQ(dynamic_cast<TAction__Data&>(*decoded).GetDataStr(), body);
        }
    }
    // An action whose UserID was never set uses 0 in its path.
    EXPECT_EQ(TAction_Login().GetRequestPath(), "login/0");
    EXPECT_EQ(TAction_Move(3).GetDataStr(), "3");
    // The top of the byte range is written as a decimal number and not as a character.
    EXPECT_EQ(TAction_Move(255).GetDataStr(), "255");
}

TEST(Actions, DisplayNamesInTheirOrderAndUnknownForAnythingElse)
{
    // A subclass the name lookup does not know. Its word "other" must not turn up as the display
    // name, which shows that the name comes from the type and not from ActionWord.
    struct Other : TAction {
        std::string ActionWord() const override { return "other"; }
    };
    EXPECT_EQ(ActionToStr(std::make_unique<TAction_Login>().get()), "Login");
    EXPECT_EQ(ActionToStr(std::make_unique<TAction_Logout>().get()), "Logout");
    EXPECT_EQ(ActionToStr(std::make_unique<TAction_Move>().get()), "Move");
    EXPECT_EQ(ActionToStr(std::make_unique<TAction_Use>().get()), "Use");
    EXPECT_EQ(ActionToStr(std::make_unique<TAction_Fire>().get()), "Fire");
    EXPECT_EQ(ActionToStr(std::make_unique<TAction_GetData>().get()), "GetData");
    const Other other;
    EXPECT_EQ(ActionToStr(&other), "unknown");
    EXPECT_EQ(ActionToStr(nullptr), "unknown");
}
