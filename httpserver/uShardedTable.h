// A hash table by client ID in shards, each behind a lock of its own, so that thousands of
// connections coming and going on their own threads do not all queue for one lock. The
// socket server and the web server keep their records by client ID in one; Add and Take
// lock the shard of the ID themselves, other uses lock the shard they work on (any thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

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

    // Keeps the value under the ID.
    void Add(int64_t id, Value value)
    {
        TShard& shard = ShardOf(id);
        std::lock_guard<Mutex> lock(shard.Lock);
        shard.Items.emplace(id, std::move(value));
    }
    // Takes the value kept under the ID out of the table when it holds the expected
    // object; another one under that ID stays. Empty when nothing was taken.
    template <class Object>
    Value Take(int64_t id, const Object* expected)
    {
        TShard& shard = ShardOf(id);
        std::lock_guard<Mutex> lock(shard.Lock);
        const auto it = shard.Items.find(id);
        if (it == shard.Items.end() || it->second.get() != expected)
            return {};
        Value taken = std::move(it->second);
        shard.Items.erase(it);
        return taken;
    }

private:
    std::array<TShard, ShardCount> shards_;
};
