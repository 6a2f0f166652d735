#include "quelt_sync/concurrent_hash_map.hpp"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop.hpp"

namespace quelt_sync {
namespace {

using IntMap = ConcurrentHashMap<std::uint64_t, std::uint64_t>;

std::shared_ptr<SharedOnceCell<std::uint64_t>> cell_of(IntMap& map, std::uint64_t key) {
  auto r = concurrent_hash_map_get_or_insert(map, key);
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::size_t entries(const IntMap& map) {
  std::size_t n = 0;
  for (const auto& seg : map.segments) n += seg.table.size();
  return n;
}

TEST(ConcurrentHashMap, SegmentCountIsAPowerOfTwo) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {16, 16}, {17, 32}};
  for (auto [requested, expected] : cases) {
    EXPECT_EQ(concurrent_map_segment_count(requested), expected) << requested;
    EXPECT_EQ((concurrent_map_new<std::uint64_t, std::uint64_t>(requested)->segments.size()), expected);
  }
}

// Segments draw in index order and the map last, each draw advancing the
// thread's k0, so the next map on the thread starts where this one ended.
TEST(ConcurrentHashMap, KeyPairsAreDrawnPerSegmentThenMap) {
  auto first = concurrent_map_new<std::uint64_t, std::uint64_t>(16);
  auto second = concurrent_map_new<std::uint64_t, std::uint64_t>(16);
  const std::uint64_t base = first->segments[0].k0;
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(first->segments[i].k0, base + i);
    EXPECT_EQ(first->segments[i].k1, first->k1);
  }
  EXPECT_EQ(first->k0, base + 16);
  EXPECT_EQ(second->segments[0].k0, base + 17);
  EXPECT_NE(first->k0, second->k0);
  EXPECT_EQ(second->k1, first->k1);

  KeyPair other;
  std::thread([&] { other = draw_key_pair(); }).join();
  EXPECT_NE(other.k1, first->k1) << "each thread seeds its own pair from the system source";
}

TEST(ConcurrentHashMap, SameKeySameCellAndTwoReferences) {
  auto map = concurrent_map_new<std::uint64_t, std::uint64_t>(16);
  auto a = cell_of(*map, 7);
  EXPECT_EQ(a.use_count(), 2) << "the table and the caller";
  EXPECT_EQ(a->state(), OnceState::incomplete);
  auto b = cell_of(*map, 7);
  auto c = cell_of(*map, 8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.use_count(), 3);
  EXPECT_EQ(entries(*map), 2u);

  EXPECT_EQ(a->get_or_init([] { return std::uint64_t{70}; }), 70u);
  EXPECT_EQ(*b->get(), 70u);
  EXPECT_EQ(c->get(), nullptr);
}

// Counts live values, to see when a cell drops what it holds.
struct Tracked {
  static inline std::atomic<int> live{0};
  int v;
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  ~Tracked() { --live; }
};

TEST(SharedOnceCell, FailedInitialiserLeavesTheCellForTheNextCaller) {
  SharedOnceCell<Tracked> cell;
  EXPECT_THROW(cell.get_or_init([]() -> Tracked { base::stop("compile failed"); }), base::Stop);
  EXPECT_EQ(cell.state(), OnceState::poisoned);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(Tracked::live.load(), 0);

  int runs = 0;
  EXPECT_EQ(cell.get_or_init([&] { ++runs; return Tracked(5); }).v, 5);
  EXPECT_EQ(cell.get_or_init([&] { ++runs; return Tracked(6); }).v, 5);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(cell.set(Tracked(9))) << "a complete cell never changes";
  EXPECT_EQ(cell.get()->v, 5);
  EXPECT_EQ(Tracked::live.load(), 1);
}

TEST(SharedOnceCell, FirstStoreWinsAndOnlyACompletedValueIsDropped) {
  {
    SharedOnceCell<Tracked> cell;
    EXPECT_TRUE(cell.set(Tracked(1)));
    EXPECT_FALSE(cell.set(Tracked(2)));
    EXPECT_EQ(cell.get_or_init([] { return Tracked(3); }).v, 1);
    EXPECT_EQ(Tracked::live.load(), 1);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
  { SharedOnceCell<Tracked> never_filled; }
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(ConcurrentHashMap, CellOutlivesItsMap) {
  auto map = concurrent_map_new<std::uint64_t, Tracked>(16);
  auto cell = *concurrent_hash_map_get_or_insert(*map, std::uint64_t{3});
  map.reset();
  EXPECT_EQ(cell.use_count(), 1);
  EXPECT_EQ(cell->get_or_init([] { return Tracked(30); }).v, 30);
  cell.reset();
  EXPECT_EQ(Tracked::live.load(), 0);
}

// A key whose copy into the table fails, as a growing table can.
struct FragileKey {
  std::uint64_t id;
  bool fail_copy = false;
  FragileKey(std::uint64_t i, bool f = false) : id(i), fail_copy(f) {}
  FragileKey(const FragileKey& o) : id(o.id) {
    if (o.fail_copy) throw std::bad_alloc();
  }
  friend bool operator==(const FragileKey& a, const FragileKey& b) { return a.id == b.id; }
};
void hash_input(SipHasher13& h, const FragileKey& k) { hash_input(h, k.id); }

TEST(ConcurrentHashMap, FailedWriterPoisonsOnlyItsSegment) {
  auto map = concurrent_map_new<FragileKey, int>(16);
  const std::size_t poisoned = concurrent_hash_map_segment_of(*map, FragileKey(1));
  auto early = *concurrent_hash_map_get_or_insert(*map, FragileKey(1));

  // Another key of the same segment and one of a different segment.
  std::uint64_t same = 2, other = 2;
  while (concurrent_hash_map_segment_of(*map, FragileKey(same)) != poisoned) ++same;
  while (concurrent_hash_map_segment_of(*map, FragileKey(other)) == poisoned) ++other;

  EXPECT_THROW(concurrent_hash_map_get_or_insert(*map, FragileKey(same, true)), std::bad_alloc);

  for (std::uint64_t key : {std::uint64_t{1}, same}) {
    auto r = concurrent_hash_map_get_or_insert(*map, FragileKey(key));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error(), SegmentPoisoned{poisoned});
  }
  EXPECT_TRUE(concurrent_hash_map_get_or_insert(*map, FragileKey(other)).has_value());
  EXPECT_EQ(early->get_or_init([] { return 11; }), 11) << "a cell handed out before stays usable";

  const std::string index = std::to_string(poisoned);
  EXPECT_EQ(to_string(SegmentPoisoned{poisoned}), "concurrent map segment " + index + " poisoned by a panicked writer");
  EXPECT_EQ(debug_string(SegmentPoisoned{poisoned}), "SegmentPoisoned { segment: " + index + " }");
}

// 8 threads hammer a small key space, released together so that several are
// first users of the same new key. Every key gets one cell, initialised once;
// each key's first initialiser fails, and the next caller takes over.
TEST(ConcurrentHashMap, StressOneCellAndOneInitialisationPerKey) {
  constexpr int kThreads = 8, kOps = 10000;
  constexpr std::uint64_t kKeys = 512;
  auto map = concurrent_map_new<std::uint64_t, std::uint64_t>(16);
  std::vector<std::atomic<int>> attempts(kKeys), successes(kKeys);
  std::vector<std::atomic<SharedOnceCell<std::uint64_t>*>> seen(kKeys);
  std::atomic<int> wrong{0};
  std::barrier start(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(t + 1);
      for (int i = 0; i < kOps; ++i) {
        // The first pass walks the keys in the same order on every thread.
        std::uint64_t key = i < static_cast<int>(kKeys) ? static_cast<std::uint64_t>(i) : (x >> 33) % kKeys;
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        auto r = concurrent_hash_map_get_or_insert(*map, key);
        if (!r) {
          ++wrong;
          continue;
        }
        SharedOnceCell<std::uint64_t>* expected = nullptr;
        if (!seen[key].compare_exchange_strong(expected, r->get()) && expected != r->get()) ++wrong;
        try {
          std::uint64_t v = (*r)->get_or_init([&] {
            if (attempts[key]++ == 0) base::stop("first initialiser fails");
            ++successes[key];
            return key * 3 + 1;
          });
          if (v != key * 3 + 1) ++wrong;
        } catch (const base::Stop&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(entries(*map), kKeys);
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    EXPECT_EQ(successes[k].load(), 1) << k;
    EXPECT_EQ(attempts[k].load(), 2) << k;
  }
  for (const auto& seg : map->segments) EXPECT_FALSE(segment_poisoned(seg.lock));
}

}  // namespace
}  // namespace quelt_sync
