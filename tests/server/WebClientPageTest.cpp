// The browser client's files built into the server: which target names which file, and
// the response a GET of one gets, as tables against a connection that keeps what it sends.
#include "uWebClientPage.h"

#include "RecordedSends.h"
#include "TestSupport.h"
#include "uConsts.h"
#include "uWebServerConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using server::FindWebClientFile;
using server::ServeWebClientFile;
using server::WebClientContentType;
using server::WebClientFiles;

// One lookup: Target is what the request asks for, ServerPath the path the server is set to answer
// under.
struct TargetCase {
    const char* Name;
    const char* Target;
    const char* ServerPath;
    const char* File; // nullptr: no file
};

TEST(WebClientPage, TargetsNameTheFilesUnderTheServerPath)
{
    // The server path matches in any letter case, the file name only exactly. A query or fragment
    // is dropped before the lookup, and an empty name means the page: "/Game/#top" under "/Game/"
    // becomes "/Game/", leaves "" and so finds index.html.
    const TargetCase cases[] = {
        {"the path itself is the page", "/", "/", "index.html"},
        {"the page by its name", "/index.html", "/", "index.html"},
        {"the script", "/tavvik.mjs", "/", "tavvik.mjs"},
        {"the icon", "/favicon.ico", "/", "favicon.ico"},
        {"another path", "/Game/", "/Game/", "index.html"},
        {"the path in other letters", "/gAmE/tavvik.css", "/Game/", "tavvik.css"},
        {"a name in other letters", "/TAVVIK.MJS", "/", nullptr},
        {"a game request", "/login/0", "/", nullptr},
        {"a query on the page", "/?x=1", "/", "index.html"},
        {"a fragment on the page", "/Game/#top", "/Game/", "index.html"},
        {"a query on a file", "/tavvik.mjs?v=2", "/", "tavvik.mjs"},
        {"an empty query", "/?", "/", "index.html"},
        {"a query on no file", "/tavvik.js?x", "/", nullptr},
        {"a query on a game request", "/login/0?x", "/", nullptr},
        {"a file we do not have", "/tavvik.js", "/", nullptr},
        {"outside the path", "/tavvik.mjs", "/Game/", nullptr},
        {"the path without its slash", "/Game", "/Game/", nullptr},
        {"an empty path takes the target as the name", "index.html", "", "index.html"},
    };
    for (const auto& c : cases) {
        const server::TWebClientFile* file = FindWebClientFile(c.Target, c.ServerPath);
        if (c.File) {
            // ASSERT ends the test here on a null pointer, since the next line reads through it.
            ASSERT_NE(file, nullptr) << c.Name;
            EXPECT_EQ(file->Name, c.File) << c.Name;
        } else {
            EXPECT_EQ(file, nullptr) << c.Name;
        }
    }
}

TEST(WebClientPage, EveryFileIsBuiltInAsItStandsInTheSourcesWithAType)
{
    std::vector<std::string> names;
    for (const auto& file : WebClientFiles()) {
        names.emplace_back(file.Name);
        // The source folder is read when the test runs, so it must still be there, and a build
        // with stale copies of the files fails here.
        EXPECT_EQ(std::string(file.Bytes), ReadFileBytes(std::string(TAVVIK_WEB_DIR "/") + std::string(file.Name)))
            << file.Name;
        EXPECT_NE(WebClientContentType(file.Name), "") << file.Name;
    }
    // The whole list is compared, order included: adding, removing or moving a built-in file means
    // changing this line.
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "tavvik.css", "tavvik.mjs", "page.mjs", "session.mjs",
                                               "world.mjs", "http.mjs", "records.mjs", "favicon.ico"}));
    EXPECT_EQ(WebClientContentType("x.html"), "text/html; charset=utf-8");
    EXPECT_EQ(WebClientContentType("x.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(WebClientContentType("x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(WebClientContentType("x.ico"), "image/x-icon");
    // An unknown ending gives an empty type, which is the value the loop above rules out for every
    // built-in file.
    EXPECT_EQ(WebClientContentType("x.js"), "");
}

// The server's one cached setting follows its file from request to request: one process,
// one folder, the cases in order, each file written just before its request.
TEST(WebClientPage, AGetOfAFileIsAnsweredWhileTheSettingAllowsIt)
{
    // The folder comes first so that it outlives the setting whose file lies in it. Its path ends
    // in a slash, so the file name can simply be appended.
    ScratchProgramDir dir;
    TCachedSetting webClient(dir.Path() + "webclient", "1");
    const std::string script(FindWebClientFile("/tavvik.mjs", "/")->Bytes);
    // The exact header, in order, up to the blank line. It has no Content-Length, so the end of
    // the body is marked by closing the connection, as its last line announces.
    const std::string header =
        "HTTP/1.1 200 OK\r\nServer: " + ProgramName + "/" + ProgramVersion
        + "\r\nCache-Control: no-cache\r\n"
          "Content-Security-Policy: default-src 'self'\r\nX-Content-Type-Options: nosniff\r\n"
          "Content-Type: text/javascript; charset=utf-8\r\nConnection: Close\r\n\r\n";
    struct Case {
        const char* Name;
        const char* Setting; // nullptr: no setting file yet
        const char* Method;
        bool Served;
        const char* Logged;
    } cases[] = {
        {"no setting yet: on, and the file is written", nullptr, "GET", true, nullptr},
        {"a POST is no page request", "1", "POST", false, nullptr},
        {"a HEAD gets the header alone", "1", "HEAD", true, nullptr},
        {"any number but 0 is on", "7", "GET", true, nullptr},
        {"0 is off", "0", "GET", false, nullptr},
        {"no number is off, and said so", "on", "GET", false, "is not a valid integer value"},
    };
    for (const auto& c : cases) {
        // Without a setting the file stays missing, and the request itself has to create it with
        // the default; the last check of the loop reads it back.
        if (c.Setting)
            WriteFileBytes(dir.Path() + "webclient", std::string(c.Setting) + "\r\n");
        // The capture, the recorder and the connection are new for each case, so the counts of
        // lines and sends below belong to one request.
        LogCapture log;
        TRecordedSends server;
        TWebServerConnection connection(server, 1);
        connection.Method = c.Method;
        connection.Target = "/tavvik.mjs";
        EXPECT_EQ(ServeWebClientFile(connection, "/", webClient), c.Served) << c.Name;
        const std::string sent = server.Joined();
        // When nothing is served nothing may be sent at all, not even an error response: the
        // beginning of an empty string is "".
        EXPECT_EQ(sent.substr(0, header.size()), c.Served ? header : "") << c.Name;
        const std::string body = std::string(c.Method) == "HEAD" ? "" : script;
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole script twice.
        EXPECT_TRUE(sent == (c.Served ? header + body : "")) << c.Name << ": the body differs";
        EXPECT_EQ(server.Sends.size(), c.Served ? 1u : 0u) << c.Name << ": the whole response in one send";
        const std::vector<std::string> lines = log.Lines();
        // Only a value that is no number is logged. Turning the client off with "0" is a valid
        // choice and stays silent.
        if (c.Logged) {
            ASSERT_EQ(lines.size(), 1u) << c.Name;
            EXPECT_NE(lines[0].find(c.Logged), std::string::npos) << lines[0];
            // rfind from position 0 can match only at the start of the line, so this checks the
            // prefix.
            EXPECT_EQ(lines[0].rfind("ERROR: the web client is off: ", 0), 0u) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.Name;
        }
        if (!c.Setting) {
            EXPECT_EQ(ReadFileBytes(dir.Path() + "webclient"), "1\r\n");
        }
    }
}

TEST(WebClientPage, EveryFileGoesOutGzippedWhenAskedCompressedOnce)
{
    ScratchProgramDir dir;
    TCachedSetting webClient(dir.Path() + "webclient", "1");
    for (const auto& file : WebClientFiles()) {
        SCOPED_TRACE(std::string(file.Name));
        // Holds one pointer per request, the last one recorded for its send. Equal pointers for
        // both requests show that the second was answered from the same compressed bytes in memory
        // and not from a new copy.
        std::vector<const char*> from;
        for (int request = 0; request < 2; ++request) {
            TRecordedSends server;
            TWebServerConnection connection(server, 1);
            connection.Method = "GET";
            connection.Target = "/" + std::string(file.Name);
            // The last argument asks for gzip; the test above leaves it out and gets the plain
            // bytes.
            ASSERT_TRUE(ServeWebClientFile(connection, "/", webClient, true));
            ASSERT_EQ(server.Sends.size(), 1u);
            const TSend& send = server.Sends[0];
            // The line breaks at both ends make this match two complete header lines, one directly
            // after the other.
            EXPECT_NE(send.Bytes.find("\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n"),
                      std::string::npos);
            // Gunzipped raises on a cut or damaged body, so this checks that the stream is
            // complete as well as its text.
            EXPECT_EQ(Gunzipped(send.Body()), file.Bytes);
            from.push_back(send.From.back());
        }
        EXPECT_EQ(from[0], from[1]);
    }
}

} // namespace
