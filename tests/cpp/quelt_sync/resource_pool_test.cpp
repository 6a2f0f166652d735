#include "quelt_sync/resource_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quelt_sync {
namespace {

// A pooled resource that records when it is destroyed.
struct Res {
  friend std::uint64_t pool_entry_capacity(const Res& r) { return r.capacity; }
  std::uint64_t capacity = 0;
  int id = 0;
  std::vector<int>* drops = nullptr;  // appended to on destruction, if set

  Res(std::uint64_t cap, int i, std::vector<int>* d = nullptr) : capacity(cap), id(i), drops(d) {}
  Res(Res&& o) noexcept : capacity(o.capacity), id(o.id), drops(std::exchange(o.drops, nullptr)) {}
  Res& operator=(Res&& o) noexcept {
    capacity = o.capacity;
    id = o.id;
    drops = std::exchange(o.drops, nullptr);
    return *this;
  }
  ~Res() {
    if (drops) drops->push_back(id);
  }
};

using Pool = ResourcePool<Res>;

// Entries in a shard's queues, after checking that its counters match them.
template <typename E>
std::uint64_t queued_entries(const PoolShard<E>& s) {
  std::uint64_t n = 0, bytes = 0;
  for (const auto& c : s.classes)
    for (const auto& e : c.entries) {
      ++n;
      bytes += pool_entry_capacity(e);
    }
  EXPECT_EQ(s.shard_entries.load(), n);
  EXPECT_EQ(s.shard_bytes.load(), bytes);
  return n;
}
// Runs `f` on a fresh thread whose shard is `shard` (thread identities are
// handed out in order, so a few tries always land on every shard).
template <typename F>
void on_thread_of_shard(unsigned shard, F f) {
  for (;;) {
    bool ran = false;
    std::thread([&] {
      if (pool_shard_of_current_thread() != shard) return;
      f();
      ran = true;
    }).join();
    if (ran) return;
  }
}

TEST(ResourcePool, PerShardLimits) {
  struct Case {
    std::uint64_t entries, bytes, per_shard_entries, per_shard_bytes;
  };
  const Case cases[] = {
      {8, 536870912, 2, 134217728}, {32, 1048576, 8, 262144}, {3, 3, 1, 0}, {0, 0, 1, 0}};
  for (const auto& c : cases) {
    auto pool = resource_pool_new<Res>(c.entries, c.bytes);
    EXPECT_EQ(pool->max_entries_per_shard, c.per_shard_entries) << c.entries;
    EXPECT_EQ(pool->max_bytes_per_shard, c.per_shard_bytes) << c.bytes;
  }
}

TEST(ResourcePool, SizeClasses) {
  const std::pair<std::uint64_t, unsigned> cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4},
      {1u << 20, 20}, {(1u << 20) + 1, 21}, {std::uint64_t{1} << 63, 63}};
  for (auto [n, c] : cases) EXPECT_EQ(pool_size_class(n), std::optional<unsigned>(c)) << n;
  EXPECT_EQ(pool_size_class((std::uint64_t{1} << 63) + 1), std::nullopt);
  EXPECT_EQ(pool_size_class(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

// Reference: CPython hashes bytes with SipHash-1-3, under the zero key when
// PYTHONHASHSEED=0: hash(i.to_bytes(8, "little")) & 3.
TEST(ResourcePool, ShardOfThreadIdentity) {
  const unsigned expected[] = {1, 2, 2, 1, 0, 0, 3, 2};
  for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(pool_shard_of_thread_id(id), expected[id - 1]) << id;
  EXPECT_EQ(pool_shard_of_current_thread(), pool_shard_of_current_thread());
}

struct PoolTest : ::testing::Test {
  std::vector<int> drops;
  std::shared_ptr<Pool> pool = resource_pool_new<Res>(1000, 1u << 30);
  PoolShard<Res>& own() { return pool->shards[pool_shard_of_current_thread()]; }
  void release(std::uint64_t cap, int id) { resource_pool_release(*pool, Res(cap, id, &drops)); }
  int acquire(std::uint64_t min_size) {
    auto e = resource_pool_acquire(*pool, min_size);
    if (!e) return -1;
    EXPECT_GE(e->capacity, min_size);
    e->drops = nullptr;  // handed out, not dropped
    return e->id;
  }
};

TEST_F(PoolTest, NewestFitOfTheOwnClassThenNewestOfTheNextNonEmptyClass) {
  release(8, 1);  // class 3, oldest
  release(6, 2);  // class 3, newest
  EXPECT_EQ(acquire(7), 1);
  EXPECT_EQ(acquire(5), 2);
  EXPECT_EQ(acquire(5), -1);

  // Request class 4; classes 6 and 9 hold entries.
  release(40, 3);
  release(60, 4);
  release(300, 5);
  EXPECT_EQ(acquire(12), 4) << "newest entry of class 6";
  EXPECT_EQ(acquire(12), 3);
  EXPECT_EQ(acquire(12), 5);
  EXPECT_EQ(acquire(1), -1);
  EXPECT_EQ(own().shard_entries.load(), 0u);
  EXPECT_EQ(own().shard_bytes.load(), 0u);
  EXPECT_TRUE(drops.empty());
}

TEST_F(PoolTest, VisitTestSkipsAShardWithTooFewBytes) {
  release(8, 1);
  EXPECT_EQ(acquire(9), -1);
  EXPECT_EQ(acquire(std::uint64_t{1} << 63), -1);
  EXPECT_EQ(acquire((std::uint64_t{1} << 63) + 1), -1) << "no class: refused, never indexed past the table";
  EXPECT_EQ(acquire(8), 1);
}

TEST_F(PoolTest, EvictsOldestOfTheLowestClassAfterTheLock) {
  pool = resource_pool_new<Res>(8, 1u << 30);  // 2 entries per shard
  release(100, 1);                             // class 7
  release(10, 2);                              // class 4
  release(50, 3);                              // class 6: evicts 2, the lowest class
  EXPECT_EQ(drops, (std::vector<int>{2}));
  release(100, 4);  // class 7: evicts 3
  release(128, 5);  // class 7: the lowest class is its own, oldest first
  EXPECT_EQ(drops, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(own().shard_entries.load(), 2u);
  EXPECT_EQ(own().shard_bytes.load(), 228u);
  EXPECT_EQ(acquire(100), 5);
  EXPECT_EQ(acquire(100), 4);
}

TEST_F(PoolTest, ByteLimitEvictsAndOversizedEntriesAreDroppedAtOnce) {
  pool = resource_pool_new<Res>(1000, 4000);  // 1000 bytes per shard
  release(600, 1);
  release(600, 2);
  EXPECT_EQ(drops, (std::vector<int>{1}));
  release(1001, 3);
  EXPECT_EQ(drops, (std::vector<int>{1, 3}));
  EXPECT_EQ(own().shard_entries.load(), 1u);
  EXPECT_EQ(own().shard_bytes.load(), 600u);

  pool = resource_pool_new<Res>(3, 3);  // 1 entry, 0 bytes per shard
  drops.clear();
  release(1, 4);
  release(0, 5);
  EXPECT_EQ(drops, (std::vector<int>{4}));
  EXPECT_EQ(acquire(0), 5);
}

TEST_F(PoolTest, ClearDropsEverythingInEveryShard) {
  release(8, 1);
  release(4096, 2);
  on_thread_of_shard((pool_shard_of_current_thread() + 1) % 4, [&] { release(16, 3); });
  resource_pool_clear(*pool);
  std::sort(drops.begin(), drops.end());
  EXPECT_EQ(drops, (std::vector<int>{1, 2, 3}));
  for (const auto& s : pool->shards) {
    EXPECT_EQ(queued_entries(s), 0u);
    EXPECT_EQ(s.shard_bytes.load(), 0u);
  }
  EXPECT_EQ(acquire(0), -1);
  release(8, 4);
  EXPECT_EQ(acquire(8), 4);
}

// Other shards are only tried: a busy class there is skipped, never waited for.
TEST_F(PoolTest, OtherShardsAreTakenFromWithoutWaiting) {
  const unsigned other = (pool_shard_of_current_thread() + 2) % 4;
  on_thread_of_shard(other, [&] {
    release(32, 1);
    release(64, 2);
  });
  ClassLock& busy = pool->shards[other].classes[6].lock;
  class_lock(busy);
  EXPECT_EQ(acquire(33), -1) << "class 6 of the other shard is held";
  EXPECT_EQ(acquire(32), 1);
  class_unlock(busy);
  EXPECT_EQ(acquire(33), 2);
}

// A resource whose destruction returns a small resource to the same pool, as a
// GPU buffer holding a pooled lease can. A destructor run under a pool lock
// would deadlock on the spin lock of its own class.
struct Reentrant {
  friend std::uint64_t pool_entry_capacity(const Reentrant& r) { return r.capacity; }
  std::uint64_t capacity;
  ResourcePool<Reentrant>* pool;  // set on resources that release on destruction
  std::atomic<int>* live;
  Reentrant(std::uint64_t c, ResourcePool<Reentrant>* p, std::atomic<int>* l) : capacity(c), pool(p), live(l) {
    ++*live;
  }
  Reentrant(Reentrant&& o) noexcept
      : capacity(o.capacity), pool(std::exchange(o.pool, nullptr)), live(std::exchange(o.live, nullptr)) {}
  Reentrant& operator=(Reentrant&& o) noexcept {
    std::swap(capacity, o.capacity);
    std::swap(pool, o.pool);
    std::swap(live, o.live);
    return *this;
  }
  ~Reentrant() {
    if (!live) return;
    --*live;
    if (pool) resource_pool_release(*pool, Reentrant(1, nullptr, live));
  }
};

TEST(ResourcePoolReentry, DestructorsRunWithNoPoolLockHeld) {
  auto pool = resource_pool_new<Reentrant>(8, 1u << 20);  // 2 entries, 256 KiB per shard
  std::atomic<int> live{0};
  auto pooled = [&] {
    std::uint64_t n = 0;
    for (const auto& s : pool->shards) n += queued_entries(s);
    return static_cast<int>(n);
  };
  resource_pool_release(*pool, Reentrant(64, pool.get(), &live));
  resource_pool_release(*pool, Reentrant(128, pool.get(), &live));
  // Over the entry limit: evictions whose destructors release again, in cascade.
  resource_pool_release(*pool, Reentrant(256, pool.get(), &live));
  EXPECT_EQ(live.load(), pooled());
  // Oversized: dropped at once by the release itself.
  resource_pool_release(*pool, Reentrant(1u << 20, pool.get(), &live));
  EXPECT_EQ(live.load(), pooled());
  resource_pool_clear(*pool);
  EXPECT_EQ(live.load(), pooled()) << "what the cleared entries returned is pooled again";
  EXPECT_LE(pooled(), 2);
}

// 8 threads lease, hold and return resources of random sizes. Each resource
// carries a lease flag: a resource handed out twice, or a moved-out husk handed
// out, is caught. Afterwards the counters match the queues, a quiet release
// brings every shard within its limits, and nothing was lost.
struct Leased {
  friend std::uint64_t pool_entry_capacity(const Leased& r) { return r.capacity; }
  std::uint64_t capacity = 0;
  std::atomic<int>* lease = nullptr;  // owned by the test, one per resource
  std::atomic<int>* live = nullptr;
  Leased(std::uint64_t c, std::atomic<int>* l, std::atomic<int>* lv) : capacity(c), lease(l), live(lv) { ++*live; }
  Leased(Leased&& o) noexcept
      : capacity(o.capacity), lease(std::exchange(o.lease, nullptr)), live(std::exchange(o.live, nullptr)) {}
  Leased& operator=(Leased&& o) noexcept {
    if (live) --*live;
    capacity = o.capacity;
    lease = std::exchange(o.lease, nullptr);
    live = std::exchange(o.live, nullptr);
    return *this;
  }
  ~Leased() {
    if (live) --*live;
  }
};

TEST(ResourcePoolStress, LeasesAreNeverSharedAndLimitsHold) {
  constexpr int kThreads = 8, kOps = 10000;
  auto pool = resource_pool_new<Leased>(32, 64 * 1024);  // 8 entries, 16 KiB per shard
  std::atomic<int> live{0}, twice{0};
  std::mutex flags_mutex;
  std::vector<std::unique_ptr<std::atomic<int>>> flags;  // lease flags outlive every resource

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t x = 0x2545F4914F6CDD1DULL * static_cast<std::uint64_t>(t + 1);
      std::vector<Leased> held;
      for (int i = 0; i < kOps; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t size = 1 + (x >> 40) % 8000;
        if (auto e = resource_pool_acquire(*pool, size)) {
          if (!e->lease || e->capacity < size || e->lease->exchange(1) != 0) ++twice;
          held.push_back(std::move(*e));
        } else {
          std::atomic<int>* flag;
          {
            std::lock_guard g(flags_mutex);
            flag = flags.emplace_back(std::make_unique<std::atomic<int>>(1)).get();
          }
          held.emplace_back(size + (x & 63), flag, &live);
        }
        // Hold up to three resources, returning the oldest.
        if (held.size() > 3 || (x & 1)) {
          held.front().lease->store(0);
          resource_pool_release(*pool, std::move(held.front()));
          held.erase(held.begin());
        }
      }
      for (auto& e : held) {
        e.lease->store(0);
        resource_pool_release(*pool, std::move(e));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(twice.load(), 0);
  std::uint64_t pooled = 0;
  for (const auto& shard : pool->shards) pooled += queued_entries(shard);
  EXPECT_EQ(static_cast<std::uint64_t>(live.load()), pooled) << "every resource is pooled or dropped";

  // Under contention a release may find every victim busy and leave its shard
  // over; the next uncontended release settles it.
  for (unsigned s = 0; s < kPoolShards; ++s) {
    on_thread_of_shard(s, [&] {
      std::atomic<int>* flag;
      {
        std::lock_guard g(flags_mutex);
        flag = flags.emplace_back(std::make_unique<std::atomic<int>>(0)).get();
      }
      resource_pool_release(*pool, Leased(8, flag, &live));
    });
    EXPECT_LE(pool->shards[s].shard_entries.load(), pool->max_entries_per_shard) << s;
    EXPECT_LE(pool->shards[s].shard_bytes.load(), pool->max_bytes_per_shard) << s;
  }
  resource_pool_clear(*pool);
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace quelt_sync
