// tavvik-idle-bench: the server's check for silent users ("usertimeout") when many of
// them fall silent at once, measured on the server's own main interface in this process.
//   USERS STAYING ROUNDS  logs in USERS users, of which every USERS/STAYING-th one (none
//                         for STAYING 0) keeps polling; the others are made silent, and
//                         one check logs them out. Prints the median time of that check
//                         over ROUNDS rounds, each on a new server.
// Run it from a folder of its own: its settings and log.txt are written beside it.
#include "Application.h"
#include "uActions.h"
#include "uConsts.h"
#include "uFileIO.h"
#include "uMainInterface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double MedianMs(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One round: the time of the check that logs out the silent users, in milliseconds.
double Round(int users, int staying)
{
    server::TMainInterface game;
    game.Start();
    for (int i = 0; i < users; ++i) {
        TAction_Login login;
        login.Nickname = "bench" + std::to_string(i);
        game.DoAction(&login, {});
    }
    const auto longAgo = std::chrono::steady_clock::now() - std::chrono::hours(1);
    const int every = staying > 0 ? std::max(1, users / staying) : 0;
    game.WithGameLock([&] {
        for (size_t i = 0; i < game.Clients.size(); ++i)
            if (every == 0 || i % size_t(every) != 0)
                game.Clients[i]->LastRequest = longAgo;
    });
    const auto start = std::chrono::steady_clock::now();
    game.IdleTick();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    game.Stop();
    return took.count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tavvik-idle-bench USERS STAYING ROUNDS\n");
        return 2;
    }
    const int users = std::max(1, std::atoi(argv[1]));
    const int staying = std::max(0, std::atoi(argv[2]));
    const int rounds = std::max(1, std::atoi(argv[3]));
    const auto app = platform::CreateApplication(argc, argv);
    if (!StartProgram("Tavvik_Server"))
        return 1;
    WriteSetting(ProgramDir + "serverport", "0");
    WriteSetting(ProgramDir + "usertimeout", "60");
    WriteSetting(ProgramDir + "reusesnapshot", "1"); // logins that do not snapshot the world each
    WriteSetting(ProgramDir + "maxusers", "0");      // as many users as asked for, all from one place
    WriteSetting(ProgramDir + "maxusersperaddress", "0");
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i)
        times.push_back(Round(users, staying));
    std::printf("%d users, %d polling: one check logs out the silent ones in %.2f ms (median of %d)\n", users,
                staying, MedianMs(times), rounds);
    return 0;
}
