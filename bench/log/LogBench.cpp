// The cost of one log line as a headless server writes it: escaped, appended to log.txt
// (kept open), queued for the echo on standard output (here /dev/null, written by the
// echo's own thread as the server does) and kept unpainted for both windows. Prints the median time per line over rounds.
//   tavvik-log-bench [lines per round] [rounds]
#include "Application.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uLogEcho.h"
#include "uLogLines.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    platform::SelectHeadlessPlatform();
    QApplication app(argc, argv);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tavvik-log-bench";
    std::filesystem::create_directories(dir);
    ProgramDir = dir.string() + "/";
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto echo = std::make_unique<TLogEcho>(out);
    Debug = new TDebug([&echo](const std::string& line) { echo->Add(line); }, false);
    QPlainTextEdit mainList;
    TLogLines mainLines(&mainList, TLogLines::WindowLines);
    mainLines.SetPainting(false);
    std::vector<double> perLine;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove(dir / "log.txt");
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < lines; ++i) {
            const std::string line =
                "(" + std::to_string(i % 5000 + 1) + ") moved (" + std::to_string(i % 4) + ")";
            Log(line, &mainLines); // with the main window's list, as TMainForm::AddLogLine logs
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        perLine.push_back(took.count() / lines);
    }
    std::sort(perLine.begin(), perLine.end());
    std::printf("log line (headless server): median %.2f us per line over %d rounds of %d lines (min %.2f, max "
                "%.2f)\n",
                perLine[perLine.size() / 2], rounds, lines, perLine.front(), perLine.back());
    delete Debug;
    Debug = nullptr;
    echo.reset();
    close(out);
    std::filesystem::remove_all(dir);
    return 0;
}
