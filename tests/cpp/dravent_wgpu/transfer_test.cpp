// Round trips through the device, bit for bit, and the checks of buffer writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <atomic>
#include <random>
#include <thread>

#include "../base/dirty_heap.hpp"
#include "dravent_wgpu/infrastructure/queue.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::infrastructure {
namespace {

using testing::shared_device;
using testing::text;

// Arbitrary bit patterns, NaN payloads, signed zeros and subnormals included: the
// transfers must not touch a single bit.
std::vector<float> random_bits(std::size_t n, unsigned seed) {
  // The seed fixes the whole sequence, so a failing size or thread fails again with the same bits.
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
  // Below four elements the vector stays purely random, so the one-element round trip carries none
  // of these special values; the two large sizes carry all three.
  if (n > 3) {
    v[0] = -0.0f;
    v[1] = std::bit_cast<float>(0x7fc01234u);
    v[2] = std::bit_cast<float>(0x00000001u);
  }
  return v;
}

// Compares bytes because float equality is wrong both ways here: a NaN never equals itself, and
// -0.0f equals 0.0f although their sign bits differ.
bool bit_equal(std::span<const float> a, std::span<const float> b) {
  // Empty vectors may hold null data, which memcmp must not be given even for zero bytes.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

TEST(Transfers, UploadDownloadRoundTripIsBitExact) {
  const auto& ctx = shared_device();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{3'000'001}}) {
    // Seeding with the size gives each length its own data, so leftovers from an earlier round
    // cannot pass for the right answer.
    const auto host = random_bits(n, static_cast<unsigned>(n));
    auto buf = upload_f32_padded(ctx, host);
    ASSERT_TRUE(buf.has_value()) << n;
    auto back = download_buffer_f32(ctx, *buf);
    ASSERT_TRUE(back.has_value()) << text(back.error());
    EXPECT_TRUE(bit_equal(*back, host)) << n;
    // The second download path reads the same buffer after the first, which also shows that
    // reading back leaves the contents intact.
    auto again = download_to_host(ctx, *buf);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(bit_equal(*again, host)) << n;
  }
}

TEST(Transfers, ZeroFilledBuffersReadBackAsZeros) {
  const auto& ctx = shared_device();
  auto buf = alloc_storage_f32(ctx, 1000);
  ASSERT_TRUE(buf.has_value());
  auto back = download_buffer_f32(ctx, *buf);
  ASSERT_TRUE(back.has_value());
  // This matcher uses float equality, which would accept -0.0f; the bitwise check for zeros is in
  // the next test.
  EXPECT_THAT(*back, ::testing::ElementsAreArray(std::vector<float>(1000, 0.0f)));
}

// Download vectors start uninitialised, so zeros read back over a dirtied heap must all
// come from the device.
TEST(Transfers, DownloadsFillEveryElementTheyReturn) {
  const auto& ctx = shared_device();
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{4099}}) {
    // Nothing is written to either buffer, so zeros are the only right result.
    auto values = alloc_storage_f32(ctx, n);
    auto pairs = alloc_storage_pairs(ctx, n);
    ASSERT_TRUE(values.has_value() && pairs.has_value()) << n;
    // Repeated before each download with that download's result size in bytes, since the previous
    // call and its expected vector have used the heap in between.
    test_support::dirty_heap(n * sizeof(float));
    auto back = download_buffer_f32(ctx, *values);
    ASSERT_TRUE(back.has_value()) << text(back.error());
    EXPECT_TRUE(bit_equal(*back, std::vector<float>(n, 0.0f))) << n;
    test_support::dirty_heap(n * sizeof(float));
    auto host = download_to_host(ctx, *values);
    ASSERT_TRUE(host.has_value()) << text(host.error());
    EXPECT_TRUE(bit_equal(*host, std::vector<float>(n, 0.0f))) << n;
    test_support::dirty_heap(n * sizeof(F32Pair));
    auto pair_back = download_pairs(ctx, *pairs);
    ASSERT_TRUE(pair_back.has_value()) << text(pair_back.error());
    EXPECT_THAT(*pair_back, ::testing::ElementsAreArray(std::vector<F32Pair>(n, F32Pair{0.0f, 0.0f}))) << n;
  }
}

TEST(Transfers, PairsRoundTrip) {
  const auto& ctx = shared_device();
  const std::vector<F32Pair> pairs{{1.0f, -1.0f}, {2.5f, 0.0f}, {-0.0f, 3.0f}};
  auto buf = upload_pairs(ctx, pairs);
  ASSERT_TRUE(buf.has_value());
  auto back = download_pairs(ctx, *buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_THAT(*back, ::testing::ElementsAreArray(pairs));
  auto zeros = alloc_storage_pairs(ctx, 2);
  ASSERT_TRUE(zeros.has_value());
  // The offset counts pairs, not bytes or floats: the third source pair lands in element 1 and
  // element 0 must stay zero.
  ASSERT_TRUE(write_buffer_pairs(ctx, *zeros, 1, std::span(pairs).subspan(2, 1)).has_value());
  EXPECT_THAT(download_pairs(ctx, *zeros).value(), ::testing::ElementsAre(F32Pair{0, 0}, F32Pair{-0.0f, 3.0f}));
}

TEST(Transfers, WritesLandAtTheirOffsetInQueueOrder) {
  const auto& ctx = shared_device();
  auto buf = upload_f32(ctx, std::vector<float>{1, 2, 3, 4, 5});
  ASSERT_TRUE(buf.has_value());
  // Gives 1, 20, 30, 4, 5; the next write overlaps it at index 2 and makes that 300. In the
  // reverse order the 300 would be lost to the 30.
  ASSERT_TRUE(write_buffer_f32(ctx, *buf, 1, std::vector<float>{20, 30}).has_value());
  ASSERT_TRUE(write_buffer_f32(ctx, *buf, 2, std::vector<float>{300}).has_value());
  EXPECT_THAT(download_buffer_f32(ctx, *buf).value(), ::testing::ElementsAre(1, 20, 300, 4, 5));
}

// Writes that no work follows, on an idle device, are submitted by themselves once they
// stage enough buffers or bytes; those submissions must keep the writes in queue order,
// and keep what is staged within the bounds.
TEST(Transfers, WritesSubmittedByThemselvesKeepQueueOrder) {
  const auto& ctx = shared_device();
  auto buf = alloc_storage_f32(ctx, 8);
  ASSERT_TRUE(buf.has_value());
  ASSERT_TRUE(download_buffer_f32(ctx, *buf).has_value());  // waits for all earlier work
  std::vector<float> want(8, 0.0f);
  // Single values over overlapping offsets, past the count bound several times.
  for (std::uint32_t i = 0; i < 3 * kStagedWriteCount + 5; ++i) {
    const float v = static_cast<float>(i + 1);
    // The span covers a local that ends with this iteration, so the test relies on the value
    // having been taken before the call returns.
    ASSERT_TRUE(write_buffer_f32(ctx, *buf, i % 8, std::span(&v, 1)).has_value());
    // Each slot keeps only its latest value, so a reordered submission leaves an older number
    // behind in the final comparison.
    want[i % 8] = v;
    // Strictly below, after every write: the write that reaches the bound must itself bring the
    // count back down, not leave that to the next one.
    EXPECT_LT(ctx.queue->staged_writes.load(), kStagedWriteCount);
  }
  EXPECT_THAT(download_buffer_f32(ctx, *buf).value(), ::testing::ElementsAreArray(want));

  // A write that reaches the byte bound by itself, then one over part of it.
  const std::size_t n = kStagedWriteBytes / sizeof(float) + 3;
  auto big = alloc_storage_f32(ctx, n);
  ASSERT_TRUE(big.has_value());
  auto host = random_bits(n, 7);
  ASSERT_TRUE(write_buffer_f32(ctx, *big, 0, host).has_value());
  EXPECT_LT(ctx.queue->staged_bytes.load(), kStagedWriteBytes);
  const std::vector<float> tail{-1.0f, -2.0f};
  ASSERT_TRUE(write_buffer_f32(ctx, *big, n - 2, tail).has_value());
  // The host copy gets the same overwrite, so the comparison fails if the tail was lost or ran
  // before the big write.
  host[n - 2] = -1.0f;
  host[n - 1] = -2.0f;
  EXPECT_TRUE(bit_equal(download_buffer_f32(ctx, *big).value(), host));
}

TEST(Transfers, ReadBackOfAnInteriorRange) {
  const auto& ctx = shared_device();
  auto buf = upload_f32(ctx, std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(buf.has_value());
  // The fill value does not occur in the source, so an element left unwritten shows.
  std::vector<float> out(3, -1.0f);
  // Starting 8 bytes in skips two floats, and 12 bytes are the three floats that out holds, hence
  // 2, 3, 4.
  auto r = read_back(ctx, *buf, ReadBackRange{8, 16, 12}, kWaitDeadline, std::as_writable_bytes(std::span(out)));
  ASSERT_TRUE(r.has_value()) << text(r.error());
  EXPECT_EQ(out, (std::vector<float>{2, 3, 4}));
}

TEST(Transfers, WriteChecksInOrder) {
  const auto& ctx = shared_device();
  // The foreign cases depend on this second acquisition counting as a different device from the
  // shared one.
  auto other = acquire_python_device();
  ASSERT_TRUE(other.has_value());
  auto buf = alloc_storage_f32(ctx, 4);
  auto foreign = alloc_storage_f32(*other, 4);
  ASSERT_TRUE(buf.has_value() && foreign.has_value());
  const std::vector<float> one{1.0f};
  const std::vector<float> none;
  struct Case {
    const char* name;
    const WgpuBuffer* dst;
    // Counted in elements, as the expected lengths show: offset 4 plus one value is reported as 5.
    std::uint64_t offset;
    const std::vector<float>* host;
    std::string expected;  // empty: success
  };
  // The rows pin the order of checks: overflow of the sum, then length, then device. UINT64_MAX +
  // 1 would wrap to 0 and pass a plain comparison with 4. An empty write succeeds even into a
  // foreign buffer, so the device check applies only when there is data to write.
  const Case cases[] = {
      {"overflow", &*buf, UINT64_MAX, &one,
       "accelerator allocation failed: offset 18446744073709551615 + host.len() 1 overflows usize"},
      {"past the end", &*buf, 4, &one, "host length 5 does not match device buffer length 4"},
      {"empty at the end", &*buf, 4, &none, ""},
      // Length is checked before the device.
      {"foreign and too long", &*foreign, 4, &one, "host length 5 does not match device buffer length 4"},
      {"empty into foreign", &*foreign, 0, &none, ""},
      {"foreign", &*foreign, 0, &one,
       "kernel dispatch failed: WGPU transfer destination belongs to a different device"},
  };
  for (const auto& c : cases) {
    auto r = write_buffer_f32(ctx, *c.dst, c.offset, *c.host);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(text(r.error()), c.expected) << c.name;
    }
  }
}

TEST(Transfers, ConcurrentDownloadsEachGetTheirOwnData) {
  const auto& ctx = shared_device();
  constexpr int kThreads = 12;  // more than the 8 table slots
  std::vector<WgpuBuffer> bufs;
  std::vector<std::vector<float>> hosts;
  for (int t = 0; t < kThreads; ++t) {
    // Lengths run from 1000 to 1187 and seeds from 100 to 111, so data delivered to the wrong
    // thread differs in size as well as in bits.
    hosts.push_back(random_bits(1000 + 17 * t, 100 + t));
    bufs.push_back(upload_f32(ctx, hosts.back()).value());
  }
  // Threads only count mismatches; the one expectation on the total runs on the main thread after
  // the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run; the vectors
    // are captured by reference and no longer grow.
    threads.emplace_back([&, t] {
      // Twelve threads times 20 rounds make 240 downloads, so the slots have to be released and
      // reused many times.
      for (int r = 0; r < 20; ++r) {
        auto back = download_buffer_f32(ctx, bufs[t]);
        if (!back || !bit_equal(*back, hosts[t])) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // With all threads joined no download is in flight, so a slot still marked in use was never
  // given back.
  for (const auto& slot : *ctx.map_slots) EXPECT_EQ(slot.in_use.load(), 0);
}

}  // namespace
}  // namespace dravent_wgpu::infrastructure
