// The hidden web client test window, clicked against a scripted server.
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "uSocketThread.h"
#include "uWebClient_TestForm.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Running() is called without an object, so the count is not tied to one form. It is polled
// because a worker may still be finishing when a test ends, and a single read could then fail by
// chance.
bool WorkersEnded()
{
    return WaitUntil([] { return TSocketThread::Running() == 0; });
}

// Flattens each top-level row to "name|value" in list order, so one comparison checks content,
// order and row count together. The text comes out as UTF-8.
std::vector<std::string> Rows(const QTreeWidget& list)
{
    std::vector<std::string> rows;
    for (int i = 0; i < list.topLevelItemCount(); ++i)
        rows.push_back(list.topLevelItem(i)->text(0).toStdString() + "|"
                       + list.topLevelItem(i)->text(1).toStdString());
    return rows;
}

class WebClientTestFormTest : public ::testing::Test {
protected:
    // A fatal assertion here skips the test body, so no test starts while workers of an earlier
    // one still run.
    void SetUp() override { ASSERT_TRUE(WorkersEnded()); }
    // The locals of a test body are destroyed before TearDown, so this also checks that no worker
    // outlives its form.
    void TearDown() override { EXPECT_TRUE(WorkersEnded()); }
};

} // namespace

TEST_F(WebClientTestFormTest, IsTheHiddenWindowWithItsControls)
{
    TWebClient_TestForm form;
    EXPECT_EQ(form.objectName(), "WebClient_TestForm");
    EXPECT_EQ(form.windowTitle(), "WebClient Test");
    EXPECT_EQ(form.geometry(), QRect(215, 106, 391, 443));
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Label1->text(), "URL:");
    EXPECT_EQ(form.URL->text(), "http://127.0.0.1:666/");
    EXPECT_EQ(form.Button1->text(), "get");
    EXPECT_EQ(form.Label2->text(), "Headers:");
    EXPECT_EQ(form.Label3->text(), "Data:");
    ASSERT_EQ(form.Headers->columnCount(), 2);
    EXPECT_EQ(form.Headers->headerItem()->text(0), "Name");
    EXPECT_EQ(form.Headers->headerItem()->text(1), "Value");
    EXPECT_TRUE(form.Data->toPlainText().isEmpty());
    ASSERT_NE(form.WebClient, nullptr);
}

TEST_F(WebClientTestFormTest, ControlsFollowTheWindowSize)
{
    TWebClient_TestForm form;
    form.show();
    ASSERT_TRUE(WaitUntil([&] { return form.Data->height() > 0; }));
    // The rectangles must be saved before the resize, since the expectations below are offsets
    // from them.
    const QRect url = form.URL->geometry(), button = form.Button1->geometry();
    const QRect headers = form.Headers->geometry(), data = form.Data->geometry();
    form.resize(form.width() + 100, form.height() + 50);
    // The height of Data shows when the resize has reached the controls: it is the only one of the
    // four expected to grow downwards.
    ASSERT_TRUE(WaitUntil([&] { return form.Data->height() == data.height() + 50; }));
    // adjusted(0, 0, 100, 0) moves just the right edge, so the field gets wider, while
    // translated(100, 0) moves the button and keeps its size.
    EXPECT_EQ(form.URL->geometry(), url.adjusted(0, 0, 100, 0));
    EXPECT_EQ(form.Button1->geometry(), button.translated(100, 0));
    EXPECT_EQ(form.Headers->geometry(), headers.adjusted(0, 0, 100, 0));
    EXPECT_EQ(form.Data->geometry(), data.adjusted(0, 0, 100, 50));
}

TEST_F(WebClientTestFormTest, AClickFetchesTheURLFillsHeadersAndDataAndLogsEachEvent)
{
    // Declared before the server and the form because callbacks of both hold it by reference, so
    // it is destroyed after them.
    TestGate firstPieceSeen;
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        // There is no Content-Length, so the body ends when the peer closes. The single byte E9 is
        // not valid UTF-8 and tests how header bytes are decoded.
        peer.Send("HTTP/1.1 200 OK\r\nServer: test\r\nX-Note: caf\xE9\r\n\r\nline one\r\n");
        // The second piece waits until the first has been shown. Sent back to back, both could be
        // read at once and give one DataArrival instead of two.
        if (firstPieceSeen.Wait())
            peer.Send("line two\r\n");
        peer.Close();
    });
    TWebClient_TestForm form;
    // A leftover of an earlier fetch is cleared by the click.
    form.Headers->addTopLevelItem(new QTreeWidgetItem(QStringList{"old", "row"}));
    form.Data->setPlainText("old text");
    LogCapture log;
    // The init-capture copies the form's own handler before the assignment replaces it. The
    // wrapper calls that copy first, so the gate opens after the piece has been handled, and
    // opening it again for the second piece is expected.
    form.WebClient->OnDataArrival = [&, shown = form.WebClient->OnDataArrival](TWebClient* sender,
                                                                               const std::string& piece) {
        shown(sender, piece);
        firstPieceSeen.Open();
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/page";
    form.URL->setText(QString::fromStdString(url));
    form.Button1->click();
    // "Closed" is the last line expected, so the whole sequence can be compared once it appears.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Closed"); }));

    const std::vector<std::string> expected = {
        "GetPage \"" + url + "\"",
        "GetAnswer",
        "NewHeader",
        "NewHeader",
        "StartOfDataArrival",
        "DataArrival",
        "DataArrival",
        "EndOfDataArrival",
        "Closed",
    };
    EXPECT_EQ(log.Lines(), expected);
    // Byte E9 is read as Latin-1 and comes back as the UTF-8 pair C3 A9. The exact list also
    // proves that the "old|row" entry is gone.
    EXPECT_EQ(Rows(*form.Headers), (std::vector<std::string>{"Server|test", "X-Note|caf\xC3\xA9"}));
    EXPECT_EQ(form.Data->toPlainText(), "line one\nline two\n");
    ASSERT_EQ(server.Requests().size(), 1u);
    // The 21 characters are the request line with its CRLF, 20 in all, plus the first letter of
    // the header that follows.
    EXPECT_EQ(server.Requests()[0].substr(0, 21), "GET /page HTTP/1.1\r\nA");
}

TEST_F(WebClientTestFormTest, AnUnreachableServerLogsOnlyTheErrorLine)
{
    TWebClient_TestForm form;
    LogCapture log;
    const std::string url = "http://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()) + "/";
    form.URL->setText(QString::fromStdString(url));
    form.Button1->click();
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().size() >= 2; }));
    // Keeps events running after the error line, so that a late extra line such as "Closed" would
    // break the exact comparison below.
    ProcessEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"GetPage \"" + url + "\"",
                                                     "Error " + std::to_string(ECONNREFUSED) + ", \"\""}));
    EXPECT_EQ(form.Headers->topLevelItemCount(), 0);
}

TEST_F(WebClientTestFormTest, ABadPortIsReportedAsAnErrorLine)
{
    TWebClient_TestForm form;
    LogCapture log;
    form.URL->setText("http://127.0.0.1:12x/");
    form.Button1->click();
    // Read straight after the click without waiting: a port that can't be parsed has to be
    // reported before click() returns.
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GetPage \"http://127.0.0.1:12x/\"");
    // rfind from position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open and printed on failure.
    EXPECT_EQ(lines[1].rfind("ERROR: ", 0), 0u) << lines[1];
}
