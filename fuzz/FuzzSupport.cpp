/*
 * Prepares the process once for a fuzz target and gives the targets their shared helpers. The
 * initializer creates the application first, then the constants and the scratch folder, and only
 * then the windows and the log lines that rely on them. Afterwards a target may cut its input with
 * Pieces, reports a broken property through Fail, and calls FinishInput before it returns.
 */
#include "FuzzSupport.h"

#include "Application.h"
#include "RandomPieces.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFoundationWindows.h"
#include "uWebClient_Header.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

std::string scratchDir;

void RemoveScratchDir()
{
    // With an error code the removal doesn't throw, which at exit would end the process.
    std::error_code ec;
    std::filesystem::remove_all(scratchDir, ec);
}

uint64_t Hash(std::string_view data)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "tavvik-fuzz";
    static char* argv[] = {name, nullptr};
    static const QApplication* app = platform::CreateApplication(argc, argv).release();
    (void)app;

    ProgramName = "Tavvik_Fuzz";
    InitConstants();
    std::string dir = (std::filesystem::temp_directory_path() / "tavvik-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on dir holds the real folder name.
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratchDir = dir;
    std::atexit(RemoveScratchDir);
    // Millions of log lines would fill the disk: they go to /dev/null through the real
    // file code.
    std::filesystem::create_symlink("/dev/null", dir + "/log.txt");
    ProgramDir = dir + "/";

    // The static pointer keeps the windows reachable, so the leak check doesn't count them.
    static TFoundationWindows* windows = new TFoundationWindows; // for the whole run
    windows->Create();
    // A log window already holding its most lines frees one for each new one, so the
    // inputs that log allocate no more than they free.
    for (int i = 0; i < TLogLines::WindowLines; ++i)
        Log("fuzz: the log window fills up before the first input");
    // Setup's own queued updates are delivered here, so they aren't charged to the first input.
    fuzz::FinishInput();
    return 0;
}

namespace fuzz {

std::vector<std::string> Pieces(std::string_view data, size_t maxPiece)
{
    return RandomPieces(data, maxPiece, Hash(data));
}

void FinishInput()
{
    // No event loop runs between inputs, so posted events would otherwise pile up.
    QCoreApplication::sendPostedEvents();
}

void Fail(const char* file, int line, const char* condition, const std::string& detail)
{
    std::fprintf(stderr, "\n%s:%d: property broken: %s\n%s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string> HeaderLines(const TWebClient_Header& headers)
{
    std::vector<std::string> lines;
    // Items counts from 1, hence the inclusive upper bound.
    for (int i = 1; i <= headers.Count(); ++i)
        lines.push_back(headers.Items(i)->Name + ": " + headers.Items(i)->Value);
    return lines;
}

std::string Escaped(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        // Doubling the backslash keeps a literal \x0a in the input distinct from an escaped line
        // feed.
        if (c == '\\')
            out += "\\\\";
        else if (c >= 32 && c < 127)
            out += char(c);
        else {
            // Four characters such as \x0a and the terminating null.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace fuzz
