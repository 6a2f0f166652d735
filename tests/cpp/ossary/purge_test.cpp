// The decay pass: the interval rule, re-examination of abandoned segments, and the
// release of everything pooled.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ossary/arena/huge_pool.hpp"
#include "ossary/arena/segment_pool.hpp"
#include "ossary/config/config.hpp"
#include "ossary/decay/decay.hpp"
#include "ossary/ossary.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;
using ossary::core::kMappingSize;
using ossary::decay::next_interval;

constexpr u64 MiB = 1024 * 1024;

TEST(DecayInterval, Table) {
  // Idle passes double the interval up to min(10 x cadence, 5000).
  struct Idle {
    u64 cadence;
    std::vector<u64> waits;
  };
  for (const Idle& c : {Idle{100, {100, 200, 400, 800, 1000, 1000}}, Idle{1000, {1000, 2000, 4000, 5000, 5000}},
                        Idle{10000, {10000, 5000, 5000}}, Idle{1, {1, 2, 4, 8, 10, 10}}}) {
    u64 interval = c.cadence;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(interval, c.waits[i]) << "cadence " << c.cadence << " pass " << i;
      interval = next_interval(interval, c.cadence, 7, 7);
    }
  }
  struct Case {
    u64 interval, cadence, delta, next;
  };
  const Case cases[] = {
      {800, 100, 1, 100},          {800, 100, MiB, 100},        // a little activity: back to the cadence
      {800, 100, 2 * MiB, 400},    {40, 100, 2 * MiB, 25},      // much: halve, not below a quarter
      {1, 1, 2 * MiB, 1},          {1, 3, 3 * MiB, 1},          // never 0
      {~u64{0}, ~u64{0}, 0, 5000},                               // saturating arithmetic
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_interval(c.interval, c.cadence, 100, 100 + c.delta), c.next)
        << c.interval << " " << c.cadence << " " << c.delta;
  }
}

u64 purge_released_total() {
  u64 total = 0;
  for (unsigned i = 0; i < 16; ++i) total += ossary::arena::pool_shard(i).purge_released_segments.load();
  return total;
}

TEST(PurgePass, AbandonedSegmentsAndPools) {
  ossary::decay::purge_pass();
  const u64 mapped = ossary::core::os_counters_snapshot().mapped_bytes;
  const auto [kept, pending] = blocks_of_exited_thread(64);
  ossary::core::SegmentHeader* seg = segment_of(kept);
  ossary::ossary_deallocate(pending, 64, 64);  // a remote free onto the abandoned segment

  // A segment with one live block survives the pass, its pending frees collected.
  ossary::decay::purge_pass();
  EXPECT_EQ(page_of(kept)->remote_free.load(), 0u);
  EXPECT_EQ(page_of(kept)->used, 1u);
  EXPECT_EQ(ossary::arena::abandoned_pop(), seg);
  ossary::arena::abandoned_push_chain(ossary::arena::shard_of(seg), seg, seg, 1);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, mapped + kMappingSize);

  // Once empty, it is pooled and released by the same pass.
  ossary::ossary_deallocate(kept, 64, 64);
  const u64 released = purge_released_total();
  ossary::decay::purge_pass();
  EXPECT_EQ(ossary::arena::abandoned_pop(), nullptr);
  EXPECT_EQ(purge_released_total(), released + 1);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, mapped);
}

TEST(PurgePass, CapZeroReleasesDuringReexamination) {
  ossary::decay::purge_pass();
  void* kept = nullptr;
  on_new_thread([&] { kept = ossary::ossary_alloc_aligned(64, 64); });
  ossary::ossary_deallocate(kept, 64, 64);
  set_retained_cap("0");
  const u64 released = purge_released_total();
  const auto before = ossary::core::os_counters_snapshot();
  ossary::decay::purge_pass();
  set_retained_cap("1024");
  const auto after = ossary::core::os_counters_snapshot();
  EXPECT_EQ(purge_released_total(), released);  // never reached the pool
  EXPECT_EQ(after.release_attempts - before.release_attempts, 1u);
  EXPECT_EQ(before.mapped_bytes - after.mapped_bytes, kMappingSize);
}

TEST(PurgePass, HugeMappingsGoBack) {
  ossary::decay::purge_pass();
  void* p = ossary::arena::huge_allocate(100000, 64);
  ossary::ossary_deallocate(p, 64, 100000);
  const auto before = ossary::core::os_counters_snapshot();
  ossary::decay::purge_pass();
  const auto after = ossary::core::os_counters_snapshot();
  EXPECT_LT(after.mapped_bytes, before.mapped_bytes);
  EXPECT_GT(after.release_attempts, before.release_attempts);
  // After the pass a new huge request finds nothing retained.
  void* q = ossary::arena::huge_allocate(100000, 64);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mappings_created, after.mappings_created + 1);
  ossary::ossary_deallocate(q, 64, 100000);
}

}  // namespace
