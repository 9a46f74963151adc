// The name a thread shows to the tools that list a process's threads (ps -L, gdb,
// /proc/<pid>/task/<tid>/comm), so that a count of threads can tell whose they are.
// Called by the client's socket threads as they start; names the calling thread.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace platform {

// The kernel keeps at most 15 characters; a longer name, the one reason the call can
// fail, does not compile.
template <std::size_t N>
void NameThisThread(const char (&name)[N])
{
    static_assert(N <= 16, "a thread name has at most 15 characters");
    pthread_setname_np(pthread_self(), name);
}

} // namespace platform
