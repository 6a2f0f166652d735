// The sampling profiler: the gap generator, the countdown, the live table and the
// stack interner's reference counts. The switches stay on once set, so the leak
// detector test comes last.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ossary/ossary.hpp"
#include "ossary/prof/capture.hpp"
#include "ossary/prof/sampler.hpp"
#include "ossary/prof/stack_interner.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;
using namespace ossary::prof;

bool sampled(const void* p) { return live_entry(addr(p)).has_value(); }

__attribute__((noinline)) void* alloc_at_one_site(std::size_t bytes) {
  void* p = ossary::ossary_alloc_aligned(bytes, 64);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return p;
}

TEST(Profiler, GeneratorAndGap) {
  // The first output of xorshift64 (13, 7, 17) from state 1.
  u64 state = 1;
  EXPECT_EQ(xorshift64_next(state), 1082269761u);
  EXPECT_EQ(state, 1082269761u);
  // u = 1082269761 / 2^64 is below 1e-9, so the gap is -ln(1e-9) * interval.
  state = 1;
  EXPECT_EQ(sample_gap(state, 1000), static_cast<i64>(-std::log(1e-9) * 1000));
  state = 1;
  EXPECT_EQ(sample_gap(state, 0), 0);
  // A gap beyond the countdown's range waits as long as it can.
  state = 1;
  EXPECT_EQ(sample_gap(state, u64{1} << 62), std::numeric_limits<i64>::max());
  // An unseeded generator seeds itself from the clock.
  state = 0;
  sample_gap(state, 1000);
  EXPECT_NE(state, 0u);
}

TEST(Profiler, StackInterner) {
  EXPECT_EQ(debug_string(StackId{5}), "StackId(5)");
  const u64 a[] = {0x401000, 0x402000, 0x403000};
  const u64 b[] = {0x401000, 0x402000, 0x403001};
  const StackId ia = stack_intern(a, 3);
  const StackId ia2 = stack_intern(a, 3);
  const StackId ib = stack_intern(b, 3);
  EXPECT_EQ(ia, ia2);
  EXPECT_NE(ia, ib);
  EXPECT_EQ(ia.value >> kStackIdIndexBits, stack_hash(a, 3) % kInternerShards);
  EXPECT_EQ(stack_ref_count(ia), 2u);
  stack_release(ia);
  EXPECT_EQ(stack_ref_count(ia), 1u);
  stack_release(ia);
  EXPECT_EQ(stack_ref_count(ia), std::nullopt);
  // An id that names no live entry changes nothing.
  stack_release(ia);
  stack_release(StackId{(63u << kStackIdIndexBits) | 12345u});
  EXPECT_EQ(stack_ref_count(ib), 1u);
  // The freed slot is reused by the next new stack of its shard.
  const StackId again = stack_intern(a, 3);
  EXPECT_EQ(again, ia);
  EXPECT_EQ(stack_ref_count(again), 1u);
  stack_release(again);
  stack_release(ib);
}

__attribute__((noinline)) void recurse_and_capture(int depth, std::size_t& frames_out) {
  if (depth == 0) {
    u64 frames[kMaxFrames];
    frames_out = capture_stack_frames(frames);
    return;
  }
  recurse_and_capture(depth - 1, frames_out);
  asm volatile("" ::: "memory");
}

TEST(Profiler, CaptureIsCutAtThirtyTwoFrames) {
  std::size_t shallow = 0;
  recurse_and_capture(0, shallow);
  EXPECT_GT(shallow, 1u);
  std::size_t deep = 0;
  recurse_and_capture(60, deep);
  EXPECT_EQ(deep, kMaxFrames);
}

TEST(Profiler, CountdownDecidesWhatIsSampled) {
  on_new_thread([] {
    prof_enable_sampler(u64{1} << 40);
    // The countdown starts at 0: the thread's first allocation is sampled.
    void* first = ossary::ossary_alloc_aligned(400, 64);
    ASSERT_TRUE(sampled(first));
    EXPECT_EQ(live_entry(addr(first))->size, 400u);  // the requested size, not the block's
    void* second = ossary::ossary_alloc_aligned(400, 64);
    EXPECT_FALSE(sampled(second));

    // An allocation at least as large as the rest of the countdown is sampled.
    prof_enable_sampler(0);
    ProfThreadState& st = prof_thread_state_slot();
    st.countdown = 1000;
    void* under = ossary::ossary_alloc_aligned(600, 64);
    EXPECT_FALSE(sampled(under));
    EXPECT_EQ(st.countdown, 400);
    void* reaching = ossary::ossary_alloc_aligned(400, 64);
    EXPECT_TRUE(sampled(reaching));
    // With interval 0 the new gap is 0: the countdown goes negative and the next is sampled.
    EXPECT_EQ(st.countdown, -400);
    std::vector<void*> all;
    for (int i = 0; i < 10; ++i) {
      all.push_back(ossary::ossary_alloc_aligned(64, 64));
      EXPECT_TRUE(sampled(all.back()));
    }
    // A huge block is tracked and forgotten as well.
    void* huge = ossary::ossary_alloc_aligned(100000, 64);
    EXPECT_TRUE(sampled(huge));
    ossary::ossary_deallocate(huge, 64, 100000);
    EXPECT_FALSE(sampled(huge));
    for (void* p : {first, second, under, reaching}) all.push_back(p);
    for (void* p : all) {
      ossary::ossary_deallocate(p, 64, 64);
      EXPECT_FALSE(sampled(p));
    }
  });
}

TEST(Profiler, IdenticalStacksShareAnId) {
  on_new_thread([] {
    prof_enable_sampler(0);
    void* blocks[2];
    volatile int n = 2;  // one call site: the loop must not be unrolled into two
    for (int i = 0; i < n; ++i) blocks[i] = alloc_at_one_site(256);
    const std::optional<LiveEntry> e0 = live_entry(addr(blocks[0]));
    const std::optional<LiveEntry> e1 = live_entry(addr(blocks[1]));
    ASSERT_TRUE(e0 && e1);
    EXPECT_EQ(e0->stack, e1->stack);
    EXPECT_EQ(stack_ref_count(e0->stack), 2u);
    ossary::ossary_deallocate(blocks[0], 64, 256);
    EXPECT_EQ(stack_ref_count(e0->stack), 1u);
    ossary::ossary_deallocate(blocks[1], 64, 256);
    EXPECT_EQ(stack_ref_count(e0->stack), std::nullopt);
  });
}

TEST(Profiler, LeakDetectorRecordsEverything) {
  on_new_thread([] {
    prof_enable_sampler(u64{1} << 40);
    prof_enable_leak_detector();
    ProfThreadState& st = prof_thread_state_slot();
    st.countdown = 12345;
    std::vector<void*> all;
    for (int i = 0; i < 20; ++i) {
      all.push_back(ossary::ossary_alloc_aligned(64 + 64 * i, 64));
      EXPECT_TRUE(sampled(all.back()));
    }
    EXPECT_EQ(st.countdown, 12345);
    for (std::size_t i = 0; i < all.size(); ++i) ossary::ossary_deallocate(all[i], 64, 64 + 64 * i);
    for (void* p : all) EXPECT_FALSE(sampled(p));
  });
}

}  // namespace
