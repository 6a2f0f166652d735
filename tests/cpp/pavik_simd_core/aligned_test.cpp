// AlignedVec: allocation through the aligned allocator, drops, and the stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "base/stop.hpp"
#include "pavik_simd_core/vec/aligned.hpp"

namespace {

using pavik_simd_core::vec::aligned_vec_allocate;
using pavik_simd_core::vec::aligned_vec_drop;
using pavik_simd_core::vec::AlignedVec;

std::string stop_message(std::uint64_t n) {
  try {
    AlignedVec v = aligned_vec_allocate(n);
  } catch (const base::Stop& s) {
    return s.message;
  }
  return "(no stop)";
}

TEST(AlignedVec, BlocksAreAlignedWritableAndDroppedOnce) {
  // 1 element: the smallest class; 4096 (16 KiB): the largest thread-heap class;
  // 4097: the allocator's own mapping.
  for (std::uint64_t n : {1, 15, 16, 17, 4096, 4097, 100000}) {
    AlignedVec v = aligned_vec_allocate(n);
    ASSERT_NE(v.data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data) % 64, 0u) << n;
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.cap, n);
    EXPECT_EQ(v.align, 64u);
    v.len = v.cap;
    for (std::uint64_t i = 0; i < n; ++i) v.data[i] = float(i);
    EXPECT_EQ(v.as_span().back(), float(n - 1));
    aligned_vec_drop(v);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.cap, 0u);
    aligned_vec_drop(v);  // second drop does nothing
  }
}

TEST(AlignedVec, EmptyVectorHoldsNoBlock) {
  AlignedVec v = aligned_vec_allocate(0);
  EXPECT_EQ(v.cap, 0u);
  EXPECT_EQ(v.len, 0u);
  EXPECT_NE(v.data, nullptr);  // placeholder, never dereferenced
  aligned_vec_drop(v);
  aligned_vec_drop(v);
}

TEST(AlignedVec, MovesTransferOwnershipAndDropsRunOnOtherThreads) {
  AlignedVec a = aligned_vec_allocate(300);
  float* block = a.data;
  AlignedVec b = std::move(a);
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(a.cap, 0u);
  std::thread t([v = std::move(b)]() mutable { aligned_vec_drop(v); });
  t.join();
  // The allocator keeps working on this thread after the remote free.
  AlignedVec c = aligned_vec_allocate(300);
  c.data[299] = 1.0f;
  EXPECT_EQ(c.data[299], 1.0f);
}

TEST(AlignedVec, SizesThatCannotFormARequestStop) {
  EXPECT_EQ(stop_message(std::uint64_t{1} << 62), "Capacity overflow");
  EXPECT_EQ(stop_message(~std::uint64_t{0}), "Capacity overflow");
  EXPECT_EQ(stop_message((std::uint64_t{1} << 61) - 15),
            "align is power-of-2, size validated by checked_mul: LayoutError");
}

TEST(AlignedVecDeathTest, UnservableRequestEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2^61 - 16 elements pass both size checks; no allocator can serve 2^63 - 64 bytes.
  EXPECT_DEATH((void)aligned_vec_allocate((std::uint64_t{1} << 61) - 16), "memory allocation of");
}

}  // namespace
