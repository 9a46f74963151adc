// Actions and answers over the real web server: the real curl sends each action's
// request, a small server decodes it and writes the answer.
#include "TestPeer.h"
#include "TestSupport.h"
#include "uActionAnswers.h"
#include "uActions.h"
#include "uConsts.h"
#include "uWebServer.h"

#include <gtest/gtest.h>

namespace {

// Answers a login with user 42, a data request with a list of two records, anything
// else with OK; writes down what it decoded; closes once the answer is sent.
class ProtocolServerTest : public ::testing::Test {
protected:
    ProtocolServerTest()
    {
        web.OnRequest = [this](TWebServerConnection& c) {
            const std::unique_ptr<TAction> action = DecodeAction(c.Target.substr(1), c.Body);
            std::string seen = ActionToStr(action.get()) + " " + std::to_string(action->UserID);
            if (auto* withData = dynamic_cast<TAction__Data*>(action.get()))
                seen += " " + withData->GetDataStr();
            decoded.Add(seen);
            std::unique_ptr<TActionAnswer> answer;
            if (dynamic_cast<TAction_Login*>(action.get()))
                answer = std::make_unique<TActionAnswer_Login>(42);
            else if (dynamic_cast<TAction_GetData*>(action.get()))
                answer = std::make_unique<TActionAnswer_Data>(list);
            else
                answer = std::make_unique<TActionAnswer_OK>();
            answer->WriteResponse(c);
        };
        web.OnSendComplete = [](TWebServerConnection& c) { c.Close(); };
        list->Add(std::make_shared<TGameDataChange_Area_New>(20, 20));
        list->Add(std::make_shared<TGameDataChange_Area_Place>(4, 7, 3));
        web.Start(0);
    }

    // What curl prints for the action's request, sent as the client sends it.
    std::string Request(TAction& action)
    {
        std::string arguments = "--include http://127.0.0.1:" + std::to_string(web.SocketServer->GetLocalPort(0))
                                + "/" + action.GetRequestPath();
        if (auto* withData = dynamic_cast<TAction__Data*>(&action))
            arguments += " -H 'Content-Type: application/x-www-form-urlencoded' --data-binary '"
                         + withData->GetDataStr() + "'";
        return RunCurl(arguments);
    }

    EventRecorder decoded;
    std::shared_ptr<TGameDataChangeList> list = std::make_shared<TGameDataChangeList>();
    TWebServer web;
};

std::string OkHeader()
{
    return "HTTP/1.1 200 OK\r\nServer: " + ProgramName
           + "/0.1\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n";
}

} // namespace

TEST_F(ProtocolServerTest, EachActionIsDecodedAndAnsweredByteForByte)
{
    TAction_Move move(TAction_Move::Right);
    move.UserID = 4;
    EXPECT_EQ(Request(move), OkHeader() + "ok\r\n");

    TAction_Login login("big bear");
    EXPECT_EQ(Request(login), OkHeader() + "login\r\n42");

    TAction_GetData data;
    data.UserID = 7;
    const std::string response = Request(data);
    EXPECT_EQ(response, OkHeader() + "data\r\nan20|20\r\nap4|7|3\r\n");
    const auto answer = ParseActionAnswer(response.substr(OkHeader().size()));
    ASSERT_NE(dynamic_cast<TActionAnswer_Data*>(answer.get()), nullptr);
    EXPECT_EQ(static_cast<TActionAnswer_Data&>(*answer).Changes->AsText(), list->AsText());

    TAction_Fire fire;
    fire.UserID = 2;
    EXPECT_EQ(Request(fire), OkHeader() + "ok\r\n");

    EXPECT_EQ(decoded.Events(), (std::vector<std::string>{"Move 4 3", "Login 0 big bear", "GetData 7", "Fire 2"}));
}
