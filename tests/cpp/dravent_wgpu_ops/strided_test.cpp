// The strided, broadcasting copy against a host walk over the same layouts.
#include <gtest/gtest.h>

#include "dravent_wgpu/application/operations/strided.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;
using nusk::Layout2;

// The output buffer after copying `in` (read through `il`, broadcast) into a zeroed
// buffer of `out_len` elements through `ol`.
std::vector<float> host_copy(const std::vector<float>& in, const Layout2& il, std::size_t out_len,
                             const Layout2& ol) {
  // Elements that no (r, c) reaches keep this zero, so the result also states what the gaps of a
  // padded output must hold.
  std::vector<float> out(out_len, 0.0f);
  for (std::uint64_t r = 0; r < ol.shape[0]; ++r)
    for (std::uint64_t c = 0; c < ol.shape[1]; ++c) {
      // An input axis of extent 1 is pinned to index 0, which repeats its single element along the
      // output axis. With [3, 1] -> [3, 6], all six columns of row r read input element r.
      const std::uint64_t ir = il.shape[0] == 1 ? 0 : r;
      const std::uint64_t ic = il.shape[1] == 1 ? 0 : c;
      // The sum is signed because strides may be negative. For offset 8 and strides (-4, 1),
      // element (2, 3) lies at 8 - 8 + 3 = 3.
      const auto src = static_cast<std::int64_t>(il.offset) + static_cast<std::int64_t>(ir) * il.strides[0] +
                       static_cast<std::int64_t>(ic) * il.strides[1];
      const auto dst = static_cast<std::int64_t>(ol.offset) + static_cast<std::int64_t>(r) * ol.strides[0] +
                       static_cast<std::int64_t>(c) * ol.strides[1];
      out[static_cast<std::size_t>(dst)] = in[static_cast<std::size_t>(src)];
    }
  return out;
}

// Counting from 1 keeps each input value distinct from the zero of an unwritten output element.
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

struct CopyCase {
  const char* name;
  std::size_t in_len;
  Layout2 in;
  std::size_t out_len;
  Layout2 out;
};

// A layout reads {shape, strides, offset}, with strides and offset counted in elements. Each
// buffer length must cover the largest offset its layout reaches, since the host walk indexes the
// vectors unchecked.
const CopyCase kCases[] = {
    {"contiguous", 12, {{3, 4}, {4, 1}, 0}, 12, {{3, 4}, {4, 1}, 0}},
    {"row broadcast [1, 5] -> [4, 5]", 5, {{1, 5}, {5, 1}, 0}, 20, {{4, 5}, {5, 1}, 0}},
    {"column broadcast [3, 1] -> [3, 6]", 3, {{3, 1}, {1, 1}, 0}, 18, {{3, 6}, {6, 1}, 0}},
    {"transposed view", 12, {{4, 3}, {1, 4}, 0}, 12, {{4, 3}, {3, 1}, 0}},
    {"negative column stride", 6, {{2, 3}, {3, -1}, 2}, 6, {{2, 3}, {3, 1}, 0}},
    {"negative row stride with offset", 12, {{3, 4}, {-4, 1}, 8}, 12, {{3, 4}, {4, 1}, 0}},
    {"column-major output", 6, {{2, 3}, {3, 1}, 0}, 6, {{2, 3}, {1, 2}, 0}},
    // Extents [2, 3] with output strides [4, 1] and base 1: index 4 lands at 4 + 1 + 1.
    {"padded output with base offset", 6, {{2, 3}, {3, 1}, 0}, 9, {{2, 3}, {4, 1}, 1}},
    {"one element", 1, {{1, 1}, {1, 1}, 0}, 1, {{1, 1}, {1, 1}, 0}},
    {"wide rows past one workgroup", 600, {{2, 300}, {300, 1}, 0}, 600, {{2, 300}, {300, 1}, 0}},
    {"broadcast scalar to [257, 3]", 1, {{1, 1}, {0, 0}, 0}, 771, {{257, 3}, {3, 1}, 0}},
};

TEST(StridedUnary, CopiesThroughBothLayouts) {
  for (const auto& c : kCases) {
    const auto in_host = iota(c.in_len);
    const auto input = upload(in_host);
    auto output = infrastructure::alloc_storage_f32(device(), c.out_len);
    ASSERT_TRUE(output);
    auto r = webgpu_strided_unary(device(), input, c.in, *output, c.out, 256);
    // The streamed message is evaluated only on failure, so r.error() is not read from a
    // successful result.
    ASSERT_TRUE(r) << c.name << ": " << text(r.error());
    // The whole buffer is compared, gaps included. In the padded case indices 1 to 3 and 5 to 7
    // are written, and 0, 4 and 8 must read zero.
    EXPECT_EQ(download(*output), host_copy(in_host, c.in, c.out_len, c.out)) << c.name;
  }
}

TEST(StridedUnary, EmptyOutputSucceedsWithoutTouchingAnything) {
  const auto input = upload(iota(4));
  // Either extent may be the empty one, so zero rows and zero columns are both tried. The [1, 1]
  // input layout broadcasts to either shape, which leaves emptiness as the one special condition.
  for (const Layout2 out_layout : {Layout2{{0, 4}, {4, 1}, 0}, Layout2{{4, 0}, {1, 1}, 0}}) {
    auto output = infrastructure::alloc_storage_f32(device(), 0);
    auto r = webgpu_strided_unary(device(), input, Layout2{{1, 1}, {1, 1}, 0}, *output, out_layout, 256);
    EXPECT_TRUE(r) << text(r.error());
  }
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
