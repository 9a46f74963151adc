// The main window, offscreen, with its dialogs replaced: the menu states through login
// and logout against a stand-in server, the login and server address dialogs, closing,
// Cancel, and key presses.
#include "FakeGameServer.h"
#include "TestSupport.h"

#include "uConsts.h"
#include "uDebugForm.h"
#include "uFileIO.h"
#include "uForm.h"
#include "uSocketThread.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

#include <algorithm>

using client::TMainForm;

namespace {

using namespace std::chrono_literals;

// The login item's caption and whether Login and Exit are enabled.
struct MenuState {
    std::string login;
    bool loginEnabled;
    bool exitEnabled;
    bool operator==(const MenuState&) const = default;
};

// googletest finds this by argument lookup and prints the three values when a comparison fails,
// instead of raw bytes.
void PrintTo(const MenuState& s, std::ostream* os)
{
    *os << "{" << s.login << ", " << s.loginEnabled << ", " << s.exitEnabled << "}";
}

// Reads the live menu items, so a test must first let the event loop run if the change it expects
// comes from a server answer.
MenuState StateOf(const TMainForm& form)
{
    return {form.mnuLogin->text().toStdString(), form.mnuLogin->isEnabled(), form.mnuExit->isEnabled()};
}

// A server that logs in user 7, holding each login and logout answer until the test
// lets it go, and answers everything else at once.
class HeldServer {
public:
    // The route runs on connection threads, so waiting at a gate holds back one answer while the
    // window's event loop and the other connections go on.
    HeldServer()
        : server([this](const std::string& request) -> std::optional<std::string> {
              const std::string line = FakeGameServer::RequestLine(request);
              if (line.rfind("POST /login/", 0) == 0) {
                  login.Wait();
                  // The second line is the user's number; the client then puts it into its paths,
                  // as in "GET /logout/7".
                  return "login\r\n7";
              }
              if (line.rfind("GET /logout/", 0) == 0) {
                  logout.Wait();
                  return "ok\r\n";
              }
              if (line.rfind("GET /data/", 0) == 0)
                  return "data\r\n";
              return "ok\r\n";
          })
    {
    }
    // Opens both gates before the members are destroyed, so that a route still waiting at one can
    // finish and its connection thread can end.
    ~HeldServer()
    {
        login.Open();
        logout.Open();
    }

    // The request lines other than data requests (and connections shut down before
    // their request was written).
    std::vector<std::string> Actions() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : server.RequestLines())
            if (!line.empty() && line.find("/data/") == std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // The gates are declared before the server and so are destroyed after it: the route uses them
    // for as long as the server's threads run.
    TestGate login;
    TestGate logout;
    FakeGameServer server;
};

class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The count of socket threads is shared by the whole process, so threads left from an
        // earlier test must be gone before this one starts.
        ASSERT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
        WriteSetting(ProgramDir + "updateinterval", "30");
        WriteSetting(ProgramDir + "serverurl", held.server.URL());
        form = std::make_unique<TMainForm>();
        form->InputQuery = [this](const std::string& title, const std::string& prompt, const std::string& value) {
            dialogs.push_back(title + "|" + prompt + "|" + value);
            // An unset answer plays the cancelled dialog, which returns the offered text; an empty
            // string is a real answer and is returned as it is.
            return answer ? *answer : value; // cancelled: the pre-filled text
        };
        form->show();
        form->Initialize();
    }
    void TearDown() override
    {
        // The form goes first, then its socket threads are awaited, then events still queued are
        // run, all while the folder and the server exist.
        form.reset();
        EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
        ProcessEventsFor(20ms);
    }

    // Leaves the login gate open, so a later login in the same test is answered at once unless the
    // test closes the gate again.
    void LogIn(const std::string& nickname = "Ann")
    {
        answer = nickname;
        form->mnuLogin->trigger();
        held.login.Open();
        // A fatal assertion here ends only this helper; the calling test goes on.
        ASSERT_TRUE(WaitUntil([&] { return form->MainInterface->IsLoggedIn(); }));
    }

    // Delivers the key straight to the form with sendEvent, so its handler has run when Press
    // returns, whichever window has the focus.
    void Press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(form.get(), &event);
    }

    // Members are destroyed in reverse order, so the folder outlives the server and the form,
    // which read and write files in it.
    ScratchProgramDir folder;
    HeldServer held;
    std::unique_ptr<TMainForm> form;
    std::vector<std::string> dialogs;
    std::optional<std::string> answer;
};

} // namespace

TEST_F(FormTest, IsTheMainWindowWithItsMenu)
{
    EXPECT_EQ(form->objectName(), "MainForm");
    EXPECT_EQ(form->windowTitle(), QString::fromStdString(ProgramName + " 0.1"));
    EXPECT_EQ(form->ClientSize(), QSize(343, 438));
    EXPECT_EQ(form->pos(), QPoint(276, 107));
    // The sizes are asserted, not just expected, because the lines after them index into the
    // lists.
    ASSERT_EQ(form->myMenu->actions().size(), 2);
    EXPECT_EQ(form->myMenu->actions()[0], form->mnuMain->menuAction());
    EXPECT_EQ(form->myMenu->actions()[1], form->mnuOptions->menuAction());
    EXPECT_EQ(form->mnuMain->title(), "&Main");
    EXPECT_EQ(form->mnuOptions->title(), "&Options");
    const QList<QAction*> main = form->mnuMain->actions();
    ASSERT_EQ(main.size(), 4);
    EXPECT_EQ(main[0], form->mnuLogin);
    EXPECT_EQ(main[1], form->mnuCancel);
    EXPECT_TRUE(main[2]->isSeparator());
    EXPECT_EQ(main[3], form->mnuExit);
    EXPECT_EQ(form->mnuCancel->text(), "&Cancel");
    EXPECT_EQ(form->mnuExit->text(), "E&xit");
    EXPECT_EQ(form->mnuOptions->actions(), QList<QAction*>{form->mnuServerURL});
    EXPECT_EQ(form->mnuServerURL->text(), "&Server-URL");
}

TEST_F(FormTest, InitializeAndUninitializeLogTheirSteps)
{
    LogCapture log;
    // Cancel takes the game down and sets it up again, so one trigger shows the log lines of both
    // steps. The capture starts after SetUp, whose own Initialize is therefore not in it.
    form->mnuCancel->trigger();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"uninitialing...", "ready", "initialing...",
                                                     "MainInterface loaded", "ready"}));
}

TEST_F(FormTest, TheMenuFollowsLoginAndLogout)
{
    LogCapture log;
    EXPECT_EQ(StateOf(*form), (MenuState{"&Login", true, true}));
    answer = "Ann";
    form->mnuLogin->trigger();
    // Before a login the client polls for nothing, so the first request to arrive is the login,
    // now held at its gate.
    ASSERT_TRUE(WaitUntil([&] { return held.server.Requests().size() == 1; }));
    // Gives the event loop time to run, so that a menu that came back too early would be seen.
    ProcessEventsFor(100ms);
    EXPECT_EQ(StateOf(*form), (MenuState{"&Login", false, false})); // login sent, not yet answered

    held.login.Open();
    ASSERT_TRUE(WaitUntil([&] { return form->MainInterface->IsLoggedIn(); }));
    EXPECT_EQ(StateOf(*form), (MenuState{"&Logout", true, false}));
    EXPECT_TRUE(log.Contains("logged in"));

    form->mnuLogin->trigger();
    // Counts Actions, not Requests: once logged in the client also sends data requests, whose
    // number depends on timing.
    ASSERT_TRUE(WaitUntil([&] { return held.Actions().size() == 2; }));
    ProcessEventsFor(100ms);
    EXPECT_EQ(StateOf(*form), (MenuState{"&Logout", false, false})); // logout sent, not yet answered

    held.logout.Open();
    ASSERT_TRUE(WaitUntil([&] { return !form->MainInterface->IsLoggedIn(); }));
    EXPECT_EQ(StateOf(*form), (MenuState{"&Login", true, true}));
    EXPECT_TRUE(log.Contains("logged out"));
    // A login goes out under user 0 as no number is known yet; the logout carries the 7 from the
    // login's answer.
    EXPECT_EQ(held.Actions(), (std::vector<std::string>{"POST /login/0 HTTP/1.1", "GET /logout/7 HTTP/1.1"}));

    // "&Login" still reads as a login.
    answer = "Bob";
    form->mnuLogin->trigger();
    // The login gate has stood open since the first login, so this one needs no release.
    ASSERT_TRUE(WaitUntil([&] { return form->MainInterface->IsLoggedIn(); }));
    EXPECT_EQ(held.Actions().back(), "POST /login/0 HTTP/1.1");
}

TEST_F(FormTest, TheLoginDialogOffersTheStoredNicknameAndStoresTheTrimmedOne)
{
    LogIn("  Ann  ");
    // "NoBody" is the name offered while none has been entered.
    EXPECT_EQ(dialogs, std::vector<std::string>{"Login|Please enter your nickname:|NoBody"});
    EXPECT_EQ(ReadFileBytes(ProgramDir + "nickname"), "Ann\r\n");
    EXPECT_EQ(FakeGameServer::Body(held.server.Requests().at(0)), "Ann");

    // Cancel returns the form to the logged-out state without a logout, so the next trigger of the
    // same menu item is a login again.
    form->mnuCancel->trigger();
    answer.reset(); // the dialog is cancelled: its pre-filled text logs in
    form->mnuLogin->trigger();
    EXPECT_EQ(dialogs.back(), "Login|Please enter your nickname:|Ann");
    ASSERT_TRUE(WaitUntil([&] { return form->MainInterface->IsLoggedIn(); }));
    const std::vector<std::string> requests = held.server.Requests();
    ASSERT_EQ(FakeGameServer::RequestLine(requests.back()), "POST /login/0 HTTP/1.1");
    EXPECT_EQ(FakeGameServer::Body(requests.back()), "Ann");
}

TEST_F(FormTest, ANicknameOfBlanksSendsNothing)
{
    answer = " \t ";
    form->mnuLogin->trigger();
    ProcessEventsFor(100ms);
    EXPECT_EQ(StateOf(*form), (MenuState{"&Login", true, true}));
    EXPECT_TRUE(held.server.Requests().empty());
    // The blank name is not stored either: the file keeps the default that the dialog offered.
    EXPECT_EQ(ReadFileBytes(ProgramDir + "nickname"), "NoBody\r\n");
}

TEST_F(FormTest, TheServerAddressDialogStoresWhatItReturns)
{
    const std::string url = form->MainInterface->ServerURL;
    form->mnuServerURL->trigger(); // cancelled: the address is written back unchanged
    EXPECT_EQ(dialogs, std::vector<std::string>{"Server-URL|Please enter the URL of the server:|" + url});
    EXPECT_EQ(ReadFileBytes(ProgramDir + "serverurl"), url + "\r\n");
    // An empty address is taken as an answer, not as a cancelled dialog: it is stored as a bare
    // line end.
    answer = "";
    form->mnuServerURL->trigger();
    EXPECT_EQ(form->MainInterface->ServerURL, "");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "serverurl"), "\r\n");
}

TEST_F(FormTest, TheWindowDoesNotCloseWhileExitIsDisabled)
{
    LogIn();
    LogCapture log;
    int closed = 0;
    form->OnClosed = [&] { ++closed; };
    // close() returns false when the form refuses the close event, which it does while Exit is
    // disabled.
    EXPECT_FALSE(form->close());
    form->mnuExit->trigger(); // disabled: does nothing
    EXPECT_TRUE(form->isVisible());
    // Asserted because the next line dereferences it; after a real close the pointer is null.
    ASSERT_NE(form->MainInterface, nullptr);
    EXPECT_TRUE(form->MainInterface->IsLoggedIn());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(closed, 0);
}

TEST_F(FormTest, ClosingWhileLoggedOutShutsTheGameDown)
{
    LogCapture log;
    int closed = 0;
    form->OnClosed = [&] { ++closed; };
    // Exit closes the window, and closing it shuts the game down: the interface is gone and
    // OnClosed has run once by the time trigger returns.
    form->mnuExit->trigger();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->MainInterface, nullptr);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"shutting down...", "uninitialing...", "ready", "exit"}));
}

TEST_F(FormTest, CancelWhileLoggedInStartsOverWithoutTellingTheServer)
{
    LogIn();
    // Puts something into the game data first; had it been empty already, the zeros expected below
    // would prove nothing.
    form->MainInterface->GameData->ApplyList(TGameDataChangeList("an4|4\r\ntn1|user1\r\nap1|1|1\r\n"));
    // Were a logout sent after all, the open gate would let it be answered instead of leaving it
    // waiting.
    held.logout.Open();
    form->mnuCancel->trigger();
    EXPECT_EQ(StateOf(*form), (MenuState{"&Login", true, true}));
    EXPECT_FALSE(form->MainInterface->IsLoggedIn());
    EXPECT_TRUE(form->MainInterface->Requests.empty());
    EXPECT_EQ(form->MainInterface->GameData->Width(), 0);
    EXPECT_EQ(form->MainInterface->GameData->TypeCount(), 0);
    // Time for a stray logout request to reach the server, where Actions would show it.
    ProcessEventsFor(200ms);
    EXPECT_EQ(held.Actions(), std::vector<std::string>{"POST /login/0 HTTP/1.1"});
}

TEST_F(FormTest, KeysReachTheInputDeviceOnlyWhileLoggedIn)
{
    LogCapture log;
    Press(Qt::Key_Right); // logged out
    answer = "Ann";
    form->mnuLogin->trigger();
    Press(Qt::Key_Left); // login pending
    // Q has no key file, so if it reached the device now it would log an ERROR line; the loop
    // below checks that there is none.
    Press(Qt::Key_Q);
    held.login.Open();
    ASSERT_TRUE(WaitUntil([&] { return form->MainInterface->IsLoggedIn(); }));
    EXPECT_EQ(held.Actions(), std::vector<std::string>{"POST /login/0 HTTP/1.1"});
    EXPECT_TRUE(log.Lines().size() >= 1);
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;

    // The default key files turn these into actions: Right is key 39 with "m3", keypad Enter is
    // key 13 with "u", Space is key 32 with "f". Q is key 81 and has no file.
    Press(Qt::Key_Right);
    Press(Qt::Key_Enter, Qt::KeypadModifier);
    Press(Qt::Key_Space);
    Press(Qt::Key_Q);
    // Four are the login plus move, use and fire; Q sends nothing.
    ASSERT_TRUE(WaitUntil([&] { return held.Actions().size() == 4; }));
    // Each action has a connection of its own: they may arrive in any order.
    std::vector<std::string> actions = held.Actions();
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"GET /fire/7 HTTP/1.1", "GET /use/7 HTTP/1.1",
                                                 "POST /login/0 HTTP/1.1", "POST /move/7 HTTP/1.1"}));
    for (const std::string& request : held.server.Requests()) {
        if (FakeGameServer::RequestLine(request) == "POST /move/7 HTTP/1.1") {
            // The body is the direction digit of "m3".
            EXPECT_EQ(FakeGameServer::Body(request), "3");
        }
    }
    EXPECT_TRUE(log.Contains("ERROR: key 81 not definied"));
}

TEST_F(FormTest, ABadMoveDefinitionIsReportedAsAnErrorLine)
{
    LogIn();
    // Key 39 is Right. The device raises on the "x", which is no digit; the form turns the
    // exception into a log line and stays open.
    WriteSetting(ProgramDir + "key39", "mx");
    LogCapture log;
    Press(Qt::Key_Right);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR: 'x' is not a valid integer value"});
    EXPECT_TRUE(form->isVisible());
}

TEST_F(FormTest, TheTitleAndTheStatusLineSayWhoYouAreAndWhatIsGoingOn)
{
    const QString title = QString::fromStdString(ProgramName + " 0.1");
    const auto shown = [&] { return std::pair(form->windowTitle(), form->StatusLine->text()); };
    EXPECT_EQ(shown(), std::pair(title, QString("logged out")));
    answer = "Ann";
    form->mnuLogin->trigger();
    // No events are processed in between: the status line changes within the trigger itself,
    // before the server has answered.
    EXPECT_EQ(shown(), std::pair(title, QString("logging in as Ann")));
    held.login.Open();
    ASSERT_TRUE(WaitUntil([&] { return form->MainInterface->IsLoggedIn(); }));
    EXPECT_EQ(shown(), std::pair(title + " - Ann", QString("playing as Ann")));
    // The status line stands under the client area, which keeps its size.
    EXPECT_EQ(form->ClientSize(), QSize(343, 438));
    // mapTo gives the label's top in the form's coordinates, the same ones the central widget's
    // geometry uses, so the two can be compared directly.
    EXPECT_GE(form->StatusLine->mapTo(form.get(), QPoint(0, 0)).y(), form->centralWidget()->geometry().bottom());

    form->mnuLogin->trigger();
    held.logout.Open();
    ASSERT_TRUE(WaitUntil([&] { return !form->MainInterface->IsLoggedIn(); }));
    EXPECT_EQ(shown(), std::pair(title, QString("logged out")));
}

// Each row: how a game ends; the grid is painted empty after it.
TEST_F(FormTest, AfterLogoutOrCancelTheGridIsPaintedEmpty)
{
    // Both endings run on the same form, one after the other, so each must leave it ready for the
    // next login. An assertion that fails inside a lambda leaves the lambda only, not the test.
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"logout",
         [&] {
             form->mnuLogin->trigger();
             held.logout.Open();
             ASSERT_TRUE(WaitUntil([&] { return !form->MainInterface->IsLoggedIn(); }));
         }},
        {"cancel", [&] { form->mnuCancel->trigger(); }},
    };
    for (const auto& [name, end] : endings) {
        LogIn();
        // Gives the grid one coloured field. The 255 shows up as opaque red, 0xFFFF0000, so red is
        // the low byte of the number in the list.
        form->MainInterface->GameData->ApplyList(
            TGameDataChangeList("an1|1\r\ntn1|user7\r\ntp1|255\r\nap0|0|1\r\n"));
        form->OutputDevice->Repaint();
        // Makes sure there is colour to lose before the game ends.
        ASSERT_EQ(form->ClientImage.pixel(100, 100), 0xFFFF0000u) << name;
        end();
        // QImage compares size and format as well as pixels, so the black picture is made to match
        // ClientImage in both.
        const QImage expected = [&] {
            QImage black(form->ClientImage.size(), QImage::Format_RGB32);
            black.fill(Qt::black);
            return black;
        }();
        // The test calls no Repaint after the ending: logout and Cancel must clear the picture
        // themselves.
        EXPECT_EQ(form->ClientImage, expected) << name;
        EXPECT_EQ(form->windowTitle(), QString::fromStdString(ProgramName + " 0.1")) << name;
    }
}

TEST_F(FormTest, MenusHaveMnemonicsExitHasCtrlQAndCtrlShiftTOpensTheTestWindow)
{
    EXPECT_EQ(form->mnuExit->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(form->actTestWindow->shortcut(), QKeySequence("Ctrl+Shift+T"));
    // The action stands in neither menu, so its shortcut works only because the action is added to
    // the form itself.
    EXPECT_TRUE(form->actions().contains(form->actTestWindow));
    EXPECT_EQ(form->mnuMain->title(), "&Main"); // Alt+M
    int shown = 0;
    form->OnShowTestWindow = [&] { ++shown; };
    form->actTestWindow->trigger();
    EXPECT_EQ(shown, 1);
    // While logged in Exit is disabled, and its shortcut with it.
    LogIn();
    EXPECT_FALSE(form->mnuExit->isEnabled());
}

TEST_F(FormTest, PlaceWindowFollowsTheWindowSettingsWhereTheyExist)
{
    // Neither setting exists yet, so both coordinates come from the design position. Each one is
    // then replaced on its own as its file appears.
    form->PlaceWindow();
    EXPECT_EQ(form->pos(), QPoint(276, 107));
    WriteSetting(ProgramDir + "windowleft", "400");
    form->PlaceWindow();
    EXPECT_EQ(form->pos(), QPoint(400, 107));
    WriteSetting(ProgramDir + "windowtop", "30");
    form->PlaceWindow();
    EXPECT_EQ(form->pos(), QPoint(400, 30));
    // Text that is no integer raises. The valid 30 is put back afterwards, as the later calls read
    // this setting again and would raise too.
    WriteSetting(ProgramDir + "windowtop", "top");
    EXPECT_THROW(form->PlaceWindow(), EConvertError);
    WriteSetting(ProgramDir + "windowtop", "30");

    // The Debug window likewise, each coordinate where its setting exists.
    EXPECT_EQ(Debug->pos(), QPoint(TDebug::DesignLeft, TDebug::DesignTop));
    WriteSetting(ProgramDir + "debugtop", "600");
    form->PlaceWindow();
    EXPECT_EQ(Debug->pos(), QPoint(TDebug::DesignLeft, 600));
    WriteSetting(ProgramDir + "debugleft", "360");
    form->PlaceWindow();
    EXPECT_EQ(Debug->pos(), QPoint(360, 600));
    WriteSetting(ProgramDir + "debugleft", "left");
    EXPECT_THROW(form->PlaceWindow(), EConvertError);
    // Debug is a global window, not part of the fixture, so its position is put back by hand for
    // the tests that follow.
    Debug->move(TDebug::DesignLeft, TDebug::DesignTop);
}

TEST_F(FormTest, WhenTheServerForgetsTheUserTheMenuWaitsForTheNewLogin)
{
    LogIn();
    form->MainInterface->GameData->ApplyList(TGameDataChangeList("an1|1\r\ntn1|user7\r\ntp1|255\r\nap0|0|1\r\n"));
    form->OutputDevice->Repaint();
    // Shuts the gate that LogIn left open, so that the new login stays pending long enough to be
    // observed.
    held.login.Close();
    form->MainInterface->ReloginAfterMs = 0; // no snapshot came: the next poll logs in again
    ASSERT_TRUE(WaitUntil([&] { return StateOf(*form) == MenuState{"&Login", false, false}; }));
    EXPECT_EQ(form->StatusLine->text(), "logging in again as Ann");
    // The old picture is already gone while the new login is pending.
    EXPECT_EQ(form->ClientImage.pixel(0, 0), 0xFF000000u);
    // Raised before the answer is let through: this server never sends a snapshot, so with 0 the
    // client would soon log in yet again.
    form->MainInterface->ReloginAfterMs = 100000;
    held.login.Open();
    ASSERT_TRUE(WaitUntil([&] { return StateOf(*form) == MenuState{"&Logout", true, false}; }));
    EXPECT_EQ(form->StatusLine->text(), "playing as Ann");
}
