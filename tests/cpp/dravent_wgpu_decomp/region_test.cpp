// Region transfers between a device matrix and the host through the compact workspace.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "decomp_fixture.hpp"
#include "dravent_wgpu/application/decomposition/region.hpp"

namespace dravent_wgpu::application::decomposition {
namespace {

using namespace decomp_testing;

// A 9 × 11 matrix whose entry (i, j) is 100·i + j.
constexpr std::uint64_t kRows = 9, kCols = 11;
// Every entry is a distinct whole number of at most 810, which f32 holds exactly, so the tests can
// compare with EXPECT_EQ. Columns stay below 100, so a wrong value shows where it came from: 304
// is row 3, column 4.
std::vector<float> indexed_matrix() {
  std::vector<float> v(kRows * kCols);
  for (std::uint64_t i = 0; i < kRows; ++i)
    for (std::uint64_t j = 0; j < kCols; ++j) v[i * kCols + j] = float(100 * i + j);
  return v;
}

TEST(RegionTransfer, ReadsRegionsInCompactRowMajorOrder) {
  const WgpuBuffer matrix = upload(indexed_matrix());
  // Sized for the largest region, all 99 entries, and shared by every case, so later and smaller
  // regions run with values of earlier ones still in the workspace.
  const WgpuBuffer compact = *infrastructure::alloc_storage_f32(device(), kRows * kCols);
  // The fields are the row stride of the matrix, first row, first column, rows and columns. The
  // cases are an interior block, the whole matrix, its last entry alone and one full row.
  for (const MatrixRegion& region : {MatrixRegion{kCols, 2, 3, 4, 5}, MatrixRegion{kCols, 0, 0, kRows, kCols},
                                     MatrixRegion{kCols, 8, 10, 1, 1}, MatrixRegion{kCols, 5, 0, 1, kCols}}) {
    SCOPED_TRACE(::testing::Message() << "region at " << region.row_start << ", " << region.col_start);
    // A vector that held more before ends with exactly rows·cols values.
    std::vector<float> host(200, -1.0f);
    ASSERT_TRUE(download_matrix_region_compact(device(), matrix, compact, region, host));
    ASSERT_EQ(host.size(), region.rows * region.cols);
    // The host block is packed with a stride of region.cols, not kCols. For the first region, (r,
    // c) = (1, 2) sits at host[7] and must hold 100·3 + 5 = 305.
    for (std::uint64_t r = 0; r < region.rows; ++r)
      for (std::uint64_t c = 0; c < region.cols; ++c)
        EXPECT_EQ(host[r * region.cols + c], float(100 * (region.row_start + r) + region.col_start + c));
  }
}

TEST(RegionTransfer, WriteThenReadRestoresAndTouchesOnlyTheRegion) {
  const auto original = indexed_matrix();
  const WgpuBuffer matrix = upload(original);
  // Exactly the 4·5 entries of the region: a workspace with no spare room is enough.
  const WgpuBuffer compact = *infrastructure::alloc_storage_f32(device(), 20);
  const MatrixRegion region{kCols, 3, 2, 4, 5};
  std::vector<float> block;
  ASSERT_TRUE(download_matrix_region_compact(device(), matrix, compact, region, block));
  // Gather then scatter of the same values leaves the matrix exactly as it was.
  ASSERT_TRUE(write_matrix_region_compact(device(), matrix, compact, block, region));
  EXPECT_EQ(download(matrix), original);

  // The new values are negative and end in .5, so none equals an entry of the original matrix, and
  // a write that misses its place shows up. Halves of this size are exact in f32.
  for (auto& x : block) x = -x - 0.5f;
  ASSERT_TRUE(write_matrix_region_compact(device(), matrix, compact, block, region));
  const auto after = download(matrix);
  for (std::uint64_t i = 0; i < kRows; ++i)
    for (std::uint64_t j = 0; j < kCols; ++j) {
      // Rows 3 to 6 and columns 2 to 6, the half-open ranges 3 + 4 and 2 + 5 of the region.
      const bool in = i >= 3 && i < 7 && j >= 2 && j < 7;
      const float want = in ? -original[i * kCols + j] - 0.5f : original[i * kCols + j];
      EXPECT_EQ(after[i * kCols + j], want) << i << ", " << j;
    }
}

TEST(RegionTransfer, EmptyRegionsDoNothing) {
  const WgpuBuffer matrix = upload(indexed_matrix());
  // A workspace without capacity: an empty region never looks at it.
  const WgpuBuffer compact = *infrastructure::alloc_storage_f32(device(), 0);
  // One region has no rows and the other no columns; either alone makes it empty. The read must
  // still clear the three values already in host.
  for (const MatrixRegion& region : {MatrixRegion{kCols, 0, 0, 0, 4}, MatrixRegion{kCols, 2, 2, 3, 0}}) {
    std::vector<float> host{1, 2, 3};
    ASSERT_TRUE(download_matrix_region_compact(device(), matrix, compact, region, host));
    EXPECT_TRUE(host.empty());
    ASSERT_TRUE(write_matrix_region_compact(device(), matrix, compact, {}, region));
  }
  EXPECT_EQ(download(matrix), indexed_matrix());
}

TEST(RegionTransfer, Refusals) {
  const WgpuBuffer matrix = upload(indexed_matrix());
  // Room for the 2·3 entries of `region`, but not for the 2·4 of the oversized requests below.
  const WgpuBuffer compact = *infrastructure::alloc_storage_f32(device(), 6);
  const MatrixRegion region{kCols, 1, 1, 2, 3};
  const std::vector<float> six(6, 1.0f);

  // A read that fails leaves the host vector as it was.
  std::vector<float> host{7, 8};
  auto read_big = download_matrix_region_compact(device(), matrix, compact, MatrixRegion{kCols, 0, 0, 2, 4}, host);
  ASSERT_FALSE(read_big);
  EXPECT_EQ(text(read_big.error()),
            "device transfer failed: reusable temp buffer has insufficient capacity: 6, expected at least 8");
  EXPECT_EQ(host, (std::vector<float>{7, 8}));

  // Eight values match the 2 × 4 region, so only the capacity of the workspace can be refused.
  auto write_big = write_matrix_region_compact(device(), matrix, compact, std::vector<float>(8, 1.0f),
                                               MatrixRegion{kCols, 0, 0, 2, 4});
  ASSERT_FALSE(write_big);
  EXPECT_EQ(text(write_big.error()),
            "device transfer failed: reusable temp_compact_buf has insufficient capacity: 6, expected at least 8");

  // Here the workspace is large enough, and only the host length disagrees with 2·3.
  auto mismatch = write_matrix_region_compact(device(), matrix, compact, std::vector<float>(5, 1.0f), region);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(text(mismatch.error()),
            "device transfer failed: write_matrix_region_compact length mismatch: compact_host len 5, expected 6");
  // Neither refused write has changed the matrix.
  EXPECT_EQ(download(matrix), indexed_matrix());

  // 2^33 · 2^33 = 2^66 wraps to 0 in 64 bits, so an unchecked product would pass for an empty
  // region.
  const std::uint64_t huge = std::uint64_t{1} << 33;
  auto overflow = download_matrix_region_compact(device(), matrix, compact, MatrixRegion{1, 0, 0, huge, huge}, host);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(text(overflow.error()),
            "device transfer failed: matrix region shape [8589934592, 8589934592] overflows element count");

  const WebgpuDeviceContext other = fresh_device();
  const WgpuBuffer foreign = upload(indexed_matrix(), other);
  auto foreign_matrix = download_matrix_region_compact(device(), foreign, compact, region, host);
  ASSERT_FALSE(foreign_matrix);
  EXPECT_EQ(text(foreign_matrix.error()),
            "kernel dispatch failed: WGPU region matrix buffer belongs to a different device");
  // The matrix is local this time, and length and capacity both fit, which leaves the device of
  // the workspace as the only mismatch.
  auto foreign_workspace = write_matrix_region_compact(device(), matrix, upload(six, other), six, region);
  ASSERT_FALSE(foreign_workspace);
  EXPECT_EQ(text(foreign_workspace.error()),
            "kernel dispatch failed: WGPU region workspace buffer belongs to a different device");
}

TEST(RegionCopyParams, NarrowsEachFieldInOrder) {
  // The largest u32 value is still accepted; 2^32 below is the first that is not.
  const auto ok = region_copy_params(MatrixRegion{4294967295u, 1, 2, 3, 4});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (RegionCopyMeta{4294967295u, 1, 2, 3, 4}));
  const std::uint64_t big = std::uint64_t{1} << 32;
  // When several fields are too large, the first in declaration order is named: stride in the
  // first case, row_start ahead of col_start in the second. The other cases exceed the limit in
  // one field each.
  const std::vector<std::tuple<MatrixRegion, std::string>> cases{
      {MatrixRegion{big, big, big, big, big}, "region stride 4294967296 exceeds u32"},
      {MatrixRegion{1, big, big, 1, 1}, "region row_start 4294967296 exceeds u32"},
      {MatrixRegion{1, 0, big, 1, 1}, "region col_start 4294967296 exceeds u32"},
      {MatrixRegion{1, 0, 0, big, 1}, "region rows 4294967296 exceeds u32"},
      {MatrixRegion{1, 0, 0, 1, big}, "region cols 4294967296 exceeds u32"},
  };
  for (const auto& [region, message] : cases) {
    auto r = region_copy_params(region);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(text(r.error()), "device transfer failed: " + message);
  }
}

}  // namespace
}  // namespace dravent_wgpu::application::decomposition
