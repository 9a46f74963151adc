// tavvik-client-bench: the game client's own units (main window, main interface, input
// and output devices) started as the client program starts them, headless, and measured.
//   rest SECONDS       logs in through the Login menu item (the nickname dialog answered
//                      with "bench"), then lets the client run; prints its CPU share and
//                      memory while logged in. The server is the "serverurl" setting.
//   paint W H TYPES N [names]
//                      a logged-in client's world of W x H cells, every cell held by one
//                      of TYPES area types; prints the median time of one paint tick of N.
//                      With "names" every area type is a named player standing on one of
//                      its cells: the ticks paint the names and the list as well.
// Run it from a folder of its own: its settings and log.txt are written beside it.
#include "uClientProgram.h"
#include "uMainInterface.h"
#include "uOutputDevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int LoginTimeoutMs = 10000;
constexpr int LoginPollMs = 20;

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long StatusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    return 0;
}

// Runs the message loop as the program does, sleeping while there is nothing to do.
void RunEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int Rest(client::TMainForm& form, int seconds)
{
    form.InputQuery = [](const std::string&, const std::string&, const std::string&) {
        return std::string("bench");
    };
    form.mnuLogin->trigger();
    QElapsedTimer clock;
    clock.start();
    while (!form.MainInterface->IsLoggedIn() && clock.elapsed() < LoginTimeoutMs)
        RunEventsFor(LoginPollMs);
    if (!form.MainInterface->IsLoggedIn()) {
        std::fprintf(stderr, "tavvik-client-bench: no login within %d ms\n", LoginTimeoutMs);
        return 1;
    }
    RunEventsFor(2000); // the first data answers and the first snapshot
    const double cpu = CpuSeconds();
    clock.restart();
    RunEventsFor(seconds * 1000);
    const double elapsed = double(clock.elapsed()) / 1000.0;
    const double used = CpuSeconds() - cpu;
    const auto* world = form.MainInterface->GameData.get();
    std::printf("client at rest: %.1f s logged in as user %d, world %d x %d with %d area types\n", elapsed,
                int(form.MainInterface->UserID), world->Width(), world->Height(), world->TypeCount());
    std::printf("CPU %.3f s = %.2f %% of one core; memory VmRSS %.1f MiB, VmHWM %.1f MiB\n", used,
                100 * used / elapsed, double(StatusKiB("VmRSS")) / 1024.0, double(StatusKiB("VmHWM")) / 1024.0);
    return 0;
}

int Paint(client::TMainForm& form, int width, int height, int types, int ticks, bool names)
{
    // The world a logged-in client would hold: the output device paints only then.
    client::TMainInterface& mainInterface = *form.MainInterface;
    mainInterface.UserID = 1;
    TGameData& world = *mainInterface.GameData;
    world.NewArea(width, height);
    for (int i = 0; i < types; ++i) {
        auto areaType = std::make_unique<TAreaType>(UserTypeName(i + 1));
        TAreaType& added = *areaType;
        world.AddAreaType(std::move(areaType));
        added.SetPicture(std::to_string((i * 2654435761u) & 0xFFFFFF));
        if (names) {
            // Type i holds cell i in column order (see below).
            added.SetHeader("x", std::to_string(i / height % width));
            added.SetHeader("y", std::to_string(i % height));
            added.SetHeader("nickname", "player" + std::to_string(i + 1));
        }
    }
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y)
            world.Place(x, y, 1 + (x * height + y) % types);
    if (names)
        form.OutputDevice->Repaint(); // the first names grow the window by the list
    RunEventsFor(200);
    std::vector<double> us;
    for (int i = 0; i < ticks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        form.OutputDevice->Repaint();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        QCoreApplication::processEvents(); // the window shows what the tick painted
    }
    std::sort(us.begin(), us.end());
    std::printf("paint %d x %d, %d area types%s, window %d x %d: median %.1f us per tick (min %.1f, max %.1f, %d "
                "ticks)\n",
                width, height, types, names ? " with names" : "", form.ClientSize().width(),
                form.ClientSize().height(), us[us.size() / 2], us.front(), us.back(), ticks);
    return 0;
}

// A data answer's snapshot of a world of that many users (its whole text, as a flood's
// world sends it) parsed and applied to the client's world, as the main interface does.
int Apply(client::TMainForm& form, int types, int answers)
{
    std::string text = "an200|200\r\n";
    for (int id = 1; id <= types; ++id) {
        const std::string n = std::to_string(id);
        text += "tn" + n + "|user" + n + "\r\nth" + n + "|1|x" + std::to_string(id % 200) + "\r\nth" + n + "|1|y"
                + std::to_string(id / 200 % 200) + "\r\ntp" + n + "|" + std::to_string(id * 7919 % 16777216)
                + "\r\n";
    }
    for (int id = 1; id <= types && id <= 40000; ++id)
        text += "ap" + std::to_string(id % 200) + "|" + std::to_string(id / 200 % 200) + "|" + std::to_string(id)
                + "\r\n";
    std::vector<double> ms;
    for (int i = 0; i < answers; ++i) {
        QElapsedTimer clock;
        clock.start();
        form.MainInterface->GameData->ApplyList(TGameDataChangeList(text));
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("apply a snapshot of %d area types (%zu bytes): median %.1f ms per answer (min %.1f, max %.1f, %d "
                "answers)\n",
                types, text.size(), ms[ms.size() / 2], ms.front(), ms.back(), answers);
    return 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: tavvik-client-bench rest SECONDS | paint WIDTH HEIGHT TYPES TICKS [names] | "
                         "apply TYPES ANSWERS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool rest = args.size() == 2 && args[0] == "rest";
    const bool paint = (args.size() == 5 || (args.size() == 6 && args[5] == "names")) && args[0] == "paint";
    const bool apply = args.size() == 3 && args[0] == "apply";
    if (!rest && !paint && !apply)
        return Usage();
    return client::RunClientProgram(argc, argv, [&](client::TMainForm& form) {
        form.show();
        int rc = 1;
        if (apply)
            rc = Apply(form, std::max(1, std::atoi(args[1].c_str())), std::max(1, std::atoi(args[2].c_str())));
        else if (rest)
            rc = Rest(form, std::max(1, std::atoi(args[1].c_str())));
        else
            rc = Paint(form, std::max(1, std::atoi(args[1].c_str())), std::max(1, std::atoi(args[2].c_str())),
                       std::max(1, std::atoi(args[3].c_str())), std::max(1, std::atoi(args[4].c_str())),
                       args.size() == 6);
        form.MainInterface->UserID = 0; // nothing more to paint or send
        return rc;
    });
}
