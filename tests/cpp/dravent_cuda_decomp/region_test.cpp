// Region transfers: the extent check as a pure function, strided reads and writes
// against whole-buffer transfers, empty regions, and every driver failure of both
// directions with its text.
#include <cstdint>
#include <limits>
#include <numeric>

#include "decomp_fixture.hpp"
#include "dravent_cuda/application/decomposition/region.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;
using dravent_core::domain::LengthMismatch;
using dravent_core::domain::Transfer;

// As a buffer length it leaves no room for a length mismatch, so the cases that pass it can only
// be refused by the overflow checks. As a stride or column it wraps to 0 when one is added.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The check only computes with numbers, so the addresses here are plain integers and no device or
// fixture is needed.
TEST(RegionExtent, AcceptsInsideRegionsAndRefusesEverythingElse) {
  const AcceleratorError overflow = Transfer{"matrix region extent overflows its address space"};
  struct Case {
    const char* name;
    MatrixRegion region;
    std::uint64_t buffer;
    std::uint64_t len;
    AccelResult<RegionExtent> want;
  };
  // Region fields run stride, first row, first column, rows, columns. For "inside" the first
  // element is 1·4 + 1 = 5, giving byte address 0x1000 + 20, a pitch of 4·4 = 16 bytes and a row
  // width of 2·4 = 8 bytes. "past the buffer" ends at (3 + 2 - 1)·4 + 4 = 20 elements, over the 16
  // held. In "first element of 2^62" the index fits in 64 bits but its byte offset, 2^64, does
  // not; in "address overflow" the 4-byte offset fits but adding it to the base does not.
  const Case cases[] = {
      {"inside", {4, 1, 1, 2, 2}, 0x1000, 16, RegionExtent{0x1000 + 4 * 5, 16, 8, 4}},
      {"last element", {4, 3, 0, 1, 4}, 0x1000, 16, RegionExtent{0x1000 + 4 * 12, 16, 16, 4}},
      {"column end", {8, 0, 6, 1, 3}, 0x1000, 64,
       std::unexpected(AcceleratorError{Transfer{"matrix region column end 9 exceeds stride 8"}})},
      {"past the buffer", {4, 3, 0, 2, 4}, 0x1000, 16, std::unexpected(AcceleratorError{LengthMismatch{20, 16}})},
      {"column end overflow", {kMax, 0, kMax, 1, 1}, 0x1000, kMax, std::unexpected(overflow)},
      {"first element overflow", {1ull << 40, 1ull << 40, 0, 1, 1}, 0x1000, kMax, std::unexpected(overflow)},
      {"end overflow", {1ull << 40, 0, 0, 1ull << 40, 1}, 0x1000, kMax, std::unexpected(overflow)},
      {"first element of 2^62", {1ull << 62, 1, 0, 1, 1}, 0, kMax, std::unexpected(overflow)},
      {"address overflow", {4, 0, 1, 1, 1}, kMax - 3, 16, std::unexpected(overflow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_matrix_region_extent(c.region, c.buffer, c.len), c.want);
  }
}

class Region : public DecompTest {
 protected:
  // A rows × cols matrix holding 0, 1, 2, ... in row-major order.
  F32Buffer counting(std::uint64_t rows, std::uint64_t cols) const {
    // Each value equals its own index, so a wrongly addressed element shows up as the index it
    // came from.
    std::vector<float> v(rows * cols);
    std::iota(v.begin(), v.end(), 0.0f);
    return upload(v);
  }
  const F32Buffer workspace_ = F32Buffer{};
};

TEST_F(Region, ReadsAndWritesStridedBlocks) {
  const F32Buffer m = counting(4, 5);
  // One stale element of the wrong size: the read must replace the contents and resize to rows ×
  // cols.
  std::vector<float> host{99.0f};
  // Row 1, column 2 is element 1·5 + 2 = 7; each further row adds the stride of 5.
  ASSERT_TRUE(cuda_read_region(device(), m, {5, 1, 2, 3, 2}, workspace_, host).has_value());
  EXPECT_EQ(host, (std::vector<float>{7, 8, 12, 13, 17, 18}));

  ASSERT_TRUE(cuda_write_region(device(), m, {5, 2, 1, 2, 3}, workspace_, std::vector<float>{-1, -2, -3, -4, -5, -6})
                  .has_value());
  std::vector<float> want(20);
  std::iota(want.begin(), want.end(), 0.0f);
  // The six host values are packed without gaps, so row r, column c of the block is value r·3 + c.
  // They land on elements 11 to 13 and 16 to 18, and all others must keep their count.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) want[(2 + r) * 5 + 1 + c] = static_cast<float>(-(r * 3 + c + 1));
  EXPECT_EQ(download(m), want);

  // One full row, the exchange the LU driver makes with rows below its block.
  ASSERT_TRUE(cuda_read_region(device(), m, {5, 3, 0, 1, 5}, workspace_, host).has_value());
  // Elements 15 and 19 flank the second written row and are still the original counts.
  EXPECT_EQ(host, (std::vector<float>{15, -4, -5, -6, 19}));
}

TEST_F(Region, EmptyRegionsMakeNoDriverCall) {
  const F32Buffer m = counting(2, 2);
  // The copies, the pinned allocation and the context bind are all set to fail, so success below
  // means none of them was reached.
  standin().configure("cuMemcpy2D_v2@1+=1,cuMemcpy2DAsync_v2@1+=1,cuMemAllocHost_v2@1+=2,cuCtxSetCurrent@1+=201");
  std::vector<float> host{1.0f, 2.0f};
  EXPECT_TRUE(cuda_read_region(device(), m, {2, 1, 1, 0, 1}, workspace_, host).has_value());
  // An empty read still succeeds as a read: the two old values are cleared, whereas a failed read
  // keeps them.
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(cuda_write_region(device(), m, {2, 0, 1, 2, 0}, workspace_, {}).has_value());
  standin().configure("");  // before the matrix is released
}

TEST_F(Region, WriteRefusesAHostBlockOfAnotherSizeBeforeAnyCopy) {
  const F32Buffer m = counting(3, 3);
  // With the copy set to fail as well, getting the length mismatch of 7 against 2·3 = 6 shows that
  // the size is checked first.
  standin().configure("cuMemcpy2D_v2@1+=1");
  const std::vector<float> seven(7, 0.0f);
  const auto r = cuda_write_region(device(), m, {3, 0, 0, 2, 3}, workspace_, seven);
  standin().configure("");
  EXPECT_EQ(r, std::unexpected(AcceleratorError{LengthMismatch{7, 6}}));
}

TEST_F(Region, DriverFailuresGiveTheirTexts) {
  const F32Buffer m = counting(4, 5);
  // Six floats, hence the 24 bytes in the staging allocation's error text.
  const MatrixRegion region{5, 1, 2, 3, 2};
  struct Case {
    const char* settings;
    bool read;
    std::string want;
    bool retains;
  };
  // Each setting names a driver entry, which call to it fails, and the code returned. Writes use
  // the synchronous copy. Reads copy asynchronously into pinned staging and then drain the stream,
  // even when the copy itself reported an error. If the drain fails, the device may still be
  // writing to the staging block, so it is retained instead of freed; a failed copy followed by a
  // good drain retains nothing.
  const Case cases[] = {
      {"cuMemcpy2D_v2@1=700", false, "device transfer failed: cuMemcpy2D_v2 -> 700", false},
      {"cuStreamSynchronize@1=700", false, "device transfer failed: cuStreamSynchronize(default) -> 700", false},
      {"cuCtxSetCurrent@1=201", false, "device transfer failed: cuCtxSetCurrent -> 201", false},
      {"cuMemcpy2DAsync_v2@1=1", true, "device transfer failed: cuMemcpy2DAsync_v2 -> 1", false},
      {"cuMemAllocHost_v2@1=2", true, "accelerator allocation failed: cuMemAllocHost_v2(24 bytes) failed with code 2",
       false},
      {"cuStreamSynchronize@1=700", true,
       "device transfer failed: cuMemcpy2DAsync_v2 -> 0; stream drain failed (device transfer failed: "
       "cuStreamSynchronize(default) -> 700); pinned destination retained",
       true},
      // Context captures: the read's own, the staging allocation's, then the drain's
      // (the inner two find the context current and bind nothing).
      {"cuCtxGetCurrent@3=3", true,
       "device transfer failed: cuMemcpy2DAsync_v2 -> 0; stream drain failed (device transfer failed: "
       "cuCtxGetCurrent -> 3); pinned destination retained",
       true},
      {"cuMemcpy2DAsync_v2@1=1,cuStreamSynchronize@1=700", true,
       "device transfer failed: cuMemcpy2DAsync_v2 -> 1; stream drain failed (device transfer failed: "
       "cuStreamSynchronize(default) -> 700); pinned destination retained",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Blocks retained by earlier cases stay counted, so each case is judged by its change from
    // this baseline.
    const std::size_t retained = retained_region_staging_count();
    const std::uint64_t host_blocks = host_allocations();
    // Set after the matrix is uploaded, so the call numbers count from the transfer under test.
    standin().configure(c.settings);
    std::vector<float> host{42.0f};
    const auto r = c.read ? cuda_read_region(device(), m, region, workspace_, host)
                          : cuda_write_region(device(), m, region, workspace_, std::vector<float>(6, 1.0f));
    standin().configure("");
    EXPECT_EQ(error_text(r), c.want);
    EXPECT_EQ(host, std::vector<float>{42.0f}) << "a failed read leaves its destination alone";
    EXPECT_EQ(retained_region_staging_count(), retained + (c.retains ? 1 : 0));
    // A retained block is still a live host allocation, so both counts must rise together; in the
    // other cases the staging block must have been released.
    EXPECT_EQ(host_allocations(), host_blocks + (c.retains ? 1 : 0));
  }
}

}  // namespace
}  // namespace cuda_decomp_test
