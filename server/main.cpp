// Entry of Tavvik_Server: start-up in the order the game needs (seed, names, constants,
// main window, Debug window, tmpForm, StartServer), then the message loop. Without a
// display it runs on the offscreen platform, shows and paints no window and echoes every
// log line to standard output, from a queue that never makes the game wait (TLogEcho). SIGINT and SIGTERM close the main window, which shuts the
// server down.
#include "Application.h"
#include "Random.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFoundationWindows.h"
#include "uForm.h"
#include "uLogEcho.h"
#include "uMainInterface.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
}

// Every connection holds a descriptor: take all the system allows this process.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool headless = !platform::HasDisplay();
    const auto app = platform::CreateApplication(argc, argv);
    RaiseDescriptorLimit();

    platform::Randomize();
    if (!StartProgram("Tavvik_Server"))
        return 1;

    server::TMainForm mainForm;
    mainForm.LogLines->SetPainting(!headless);
    TFoundationWindows foundationWindows;
    // Released before the Debug window, which is told its failures until then.
    std::unique_ptr<TLogEcho> echo;
    if (headless)
        echo =
            std::make_unique<TLogEcho>(STDOUT_FILENO, [](const std::string& reason) { Log("ERROR: " + reason); });
    foundationWindows.Create(new TDebug(echo ? [&echo](const std::string& line) { echo->Add(line); }
                                             : std::function<void(const std::string&)>(),
                                        !headless));
    if (!headless) {
        mainForm.show();
        Debug->show();
    }

    if (pipe(signalPipe) == 0) {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char byte;
        [[maybe_unused]] const ssize_t n = read(signalPipe[0], &byte, 1);
        mainForm.close();
    });

    try {
        mainForm.StartServer();
    } catch (const std::exception& e) {
        const std::string message = ProgramName + " could not start: " + e.what();
        Log("ERROR: " + message);
        mainForm.MainInterface.reset();
        platform::ReportStartupError(message);
        return 1;
    }

    const int rc = app->exec();
    if (!mainForm.ShutDownCleanly()) {
        // Connection threads still run and use what the program would release now.
        if (echo)
            echo->Flush(TLogEcho::ExitFlushTime);
        std::_Exit(rc);
    }
    return rc;
}
