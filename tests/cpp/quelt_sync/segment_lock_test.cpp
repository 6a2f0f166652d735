#include "quelt_sync/segment_lock.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quelt_sync {
namespace {

using L = SegmentLock;

void wait_for_bits(const L& lock, std::uint32_t bits) {
  while ((lock.state.load() & bits) != bits) std::this_thread::yield();
}

// A waiting writer holds back readers that arrive after it: the new reader marks
// itself waiting instead of joining the reader that still holds the lock.
TEST(SegmentLock, WaitingWriterBlocksNewReaders) {
  L lock;
  segment_read_lock(lock);

  std::atomic<bool> writer_in{false}, reader_in{false};
  std::thread writer([&] {
    segment_write_lock(lock);
    writer_in = true;
    segment_write_unlock(lock, false);
  });
  wait_for_bits(lock, L::kWritersWaiting);

  std::thread reader([&] {
    segment_read_lock(lock);
    reader_in = true;
    segment_read_unlock(lock);
  });
  wait_for_bits(lock, L::kReadersWaiting);
  EXPECT_EQ(lock.state.load() & L::kHolderMask, 1u) << "only the first reader holds the lock";
  EXPECT_FALSE(writer_in.load());
  EXPECT_FALSE(reader_in.load());

  segment_read_unlock(lock);
  writer.join();
  reader.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(lock.state.load(), 0u);
  EXPECT_FALSE(segment_poisoned(lock));
}

TEST(SegmentLock, ReadersShareTheLock) {
  L lock;
  segment_read_lock(lock);
  std::thread other([&] {
    segment_read_lock(lock);  // would hang if readers excluded each other
    segment_read_unlock(lock);
  });
  other.join();
  segment_read_unlock(lock);
  EXPECT_EQ(lock.state.load(), 0u);
}

// Writers keep two plain counters equal; readers must never see them apart, and
// no increment is lost. ThreadSanitizer runs of this suite check the ordering.
TEST(SegmentLock, StressReadersAndWritersExclude) {
  constexpr int kThreads = 8, kOps = 10000;
  L lock;
  std::uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        if ((i + t) % 8 == 0) {
          SegmentWriteGuard g(lock);
          ++a;
          ++b;
        } else {
          SegmentReadGuard g(lock);
          if (a != b) ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, std::uint64_t{kThreads} * kOps / 8);
  EXPECT_EQ(b, a);
  EXPECT_EQ(lock.state.load(), 0u);
}

struct UnlockDuringUnwind {
  L& lock;
  ~UnlockDuringUnwind() { SegmentWriteGuard g(lock); }  // entered while already unwinding, leaves cleanly
};

template <typename Section>
void fail_in(L& lock) {
  try {
    Section section{lock};
    throw std::runtime_error("failure");
  } catch (const std::runtime_error&) {
  }
}

TEST(SegmentLock, PoisonedOnlyByAFailureThatBeganInsideTheWriteSection) {
  L clean, read_failed, write_failed;
  fail_in<UnlockDuringUnwind>(clean);
  fail_in<SegmentReadGuard>(read_failed);
  fail_in<SegmentWriteGuard>(write_failed);
  EXPECT_FALSE(segment_poisoned(clean));
  EXPECT_FALSE(segment_poisoned(read_failed));
  EXPECT_TRUE(segment_poisoned(write_failed));
  EXPECT_EQ(write_failed.state.load(), 0u) << "the lock itself is released";
  { SegmentWriteGuard g(write_failed); }
  EXPECT_TRUE(segment_poisoned(write_failed)) << "never cleared";
}

}  // namespace
}  // namespace quelt_sync
