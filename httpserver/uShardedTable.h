// A hash table by client ID in shards, each behind a lock of its own, so that thousands of
// connections coming and going on their own threads do not all queue for one lock. The
// socket server and the web server keep their records by client ID in one; the caller
// locks the shard of the ID it works on (any thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

template <class Value, class Mutex>
class TShardedTable {
public:
    static constexpr size_t ShardCount = 64; // consecutive IDs fall into different shards

    struct alignas(64) TShard {
        Mutex Lock; // guards Items
        std::unordered_map<int64_t, Value> Items;
    };

    TShard& ShardOf(int64_t id) { return shards_[uint64_t(id) % ShardCount]; }
    std::array<TShard, ShardCount>& Shards() { return shards_; }

private:
    std::array<TShard, ShardCount> shards_;
};
