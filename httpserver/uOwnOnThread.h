// The record a worker thread serves, and for which server: lets a server find its own
// worker's record without the lock of its table. The socket server keeps its client
// records this way and the web server its connections; each worker sets it on connect,
// clears it on disconnect, and only that worker's thread reads it.
#pragma once

#include <cstdint>

// IdOf names the record's ID member, which Find compares with the ID asked for.
template <class Owner, class Record, auto IdOf>
class TOwnOnThread {
public:
    // From now on the calling thread serves record for owner.
    static void Set(const Owner* owner, Record* record) { current_ = {owner, record}; }
    static void Clear() { current_ = {}; }
    // The record when the calling thread serves the one with this ID for owner, else none.
    static Record* Find(const Owner* owner, int64_t id)
    {
        const Current& own = current_;
        return own.owner == owner && own.record && own.record->*IdOf == id ? own.record : nullptr;
    }

private:
    struct Current {
        const Owner* owner = nullptr;
        Record* record = nullptr;
    };
    static inline thread_local Current current_;
};
