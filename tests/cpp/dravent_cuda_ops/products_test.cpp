// Matrix products at the tile edges, batched products with broadcast batches and the
// z-slicing of large batches, Kronecker products, the strided gather and matrix
// powers, against double-precision host products.
#include <bit>
#include <cfloat>
#include <cmath>

#include "dravent_cuda/application/linalg/kron.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "dravent_cuda/application/linalg/matpow.hpp"
#include "dravent_cuda/application/linalg/split_product.hpp"
#include "dravent_cuda/application/strided.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;
using namespace dravent_cuda::application::linalg;

// Row-major m × n product of two host matrices read through their layouts.
std::vector<double> host_matmul(const std::vector<float>& a, const nusk::Layout2& la, const std::vector<float>& b,
                                const nusk::Layout2& lb) {
  // The inner dimension comes from the lhs alone, so the caller must pass an rhs with k rows.
  const auto [m, k] = la.shape;
  const std::uint64_t n = lb.shape[1];
  std::vector<double> c(m * n, 0.0);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0;
      // at returns double, and the product of two floats is exact in double, so rounding enters
      // only through the additions.
      for (std::uint64_t p = 0; p < k; ++p) s += at(a, la, i, p) * at(b, lb, p, j);
      c[i * n + j] = s;
    }
  return c;
}

// Products of k terms bounded by 1 in magnitude: k·eps bounds the f32 rounding.
double product_tolerance(std::uint64_t k) { return static_cast<double>(std::max<std::uint64_t>(k, 1)) * FLT_EPSILON; }

class Products : public OpsTest {
 protected:
  // The tiled kernel alone, whatever the output's shape: the path a split must equal.
  std::vector<float> tiled_matmul(const F32Buffer& a, const nusk::Layout2& la, const F32Buffer& b,
                                  const nusk::Layout2& lb) const {
    const std::uint64_t m = la.shape[0], n = lb.shape[1];
    // Unlike the library calls that return their result, this launch needs an output buffer
    // supplied up front, laid out as a contiguous m × n matrix.
    const F32Buffer c = upload(std::vector<float>(m * n, 0.0f));
    // Fetches the kernel and launches it by hand to go round the choice between split and tiled
    // that cuda_matmul_2d makes. The holes must stay the same as in the operation's own fill, or
    // the comparison would be with a different kernel.
    auto kernel = fetch_kernel(device(), KernelKey::with_identity(KernelKind::Matmul, dravent_cuda::infrastructure::kernel_ids::kMatmul),
                               "matmul_kernel", kMatmulKernelTemplate, {kSeparateProductStep, "float", kMatmulFoldSums});
    EXPECT_TRUE(kernel.has_value());
    // The arguments follow the kernel's parameter order: the three pointers, then the layouts of
    // lhs, rhs and output.
    EXPECT_TRUE(launch(device(), **kernel, folded_tile_config(m, n), a.ptr, b.ptr, c.ptr, *narrow_matrix_meta(la),
                       *narrow_matrix_meta(lb), *narrow_matrix_meta(contiguous2(m, n)))
                    .has_value());
    return download(c);
  }
};

TEST_F(Products, MatmulAtTileEdges) {
  // Tiles are 16 × 16, so 15, 16 and 17 lie around one tile edge, and 33 gives two full tiles and
  // a single row or column.
  const std::uint64_t edges[] = {1, 15, 16, 17, 33};
  for (std::uint64_t m : edges)
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{16}, std::uint64_t{33}})
      for (std::uint64_t n : edges) {
        SCOPED_TRACE(::testing::Message() << m << "x" << k << " * " << k << "x" << n);
        const std::vector<float> a = random_values(m * k, 1);
        const std::vector<float> b = random_values(k * n, 2);
        auto c = cuda_matmul_2d(device(), upload(a), contiguous2(m, k), upload(b), contiguous2(k, n));
        ASSERT_TRUE(c.has_value()) << error_text(c);
        // The relative tolerance is 0 because sums of signed terms may end near 0; the absolute
        // bound grows with k, for instance 33 · eps for the longest inner dimension.
        EXPECT_TRUE(all_close(download(*c), host_matmul(a, contiguous2(m, k), b, contiguous2(k, n)), 0,
                              product_tolerance(k)));
      }
}

TEST_F(Products, MatmulReadsAndWritesThroughLayouts) {
  // lhs is the transposed view of a 17 × 20 matrix; the output is written through a
  // transposed, offset layout into a larger buffer whose other elements stay untouched.
  const std::vector<float> a = random_values(17 * 20, 3);
  const std::vector<float> b = random_values(17 * 9, 4);
  const nusk::Layout2 la = transposed2(17, 20);  // 20 × 17
  const nusk::Layout2 lb = contiguous2(17, 9);
  // Consecutive columns are 21 apart but hold 20 elements, which leaves one unused element between
  // them to catch a write that strays.
  const nusk::Layout2 lc{{20, 9}, {1, 21}, 5};  // element (i, j) at 5 + i + 21 j
  // The last output element is at 5 + 19 + 168 = 192, so 193 elements are needed and 3 more follow
  // as a tail: 196 in all.
  const std::vector<float> sentinel(5 + 19 + 21 * 8 + 1 + 3, 42.0f);
  const F32Buffer c = upload(sentinel);
  ASSERT_TRUE(cuda_matmul(device(), upload(a), la, upload(b), lb, c, lc).has_value());
  const std::vector<float> got = download(c);
  const std::vector<double> want = host_matmul(a, la, b, lb);
  std::vector<bool> written(got.size(), false);
  for (std::uint64_t i = 0; i < 20; ++i)
    for (std::uint64_t j = 0; j < 9; ++j) {
      const std::size_t at_ij = 5 + i + 21 * j;
      written[at_ij] = true;
      EXPECT_TRUE(close(got[at_ij], want[i * 9 + j], 0, product_tolerance(17))) << i << "," << j;
    }
  // 180 elements belong to the output. The other 16, made up of 5 before it, 8 between the columns
  // and 3 after it, must still hold the sentinel.
  for (std::size_t x = 0; x < got.size(); ++x)
    if (!written[x]) {
      EXPECT_EQ(got[x], 42.0f) << "element " << x << " is outside the output layout";
    }
}

TEST_F(Products, MatmulEmptyShapes) {
  standin().clear_launches();
  // The output has 0 rows, so no launch is due even though the rhs holds data.
  auto empty = cuda_matmul_2d(device(), upload(std::vector<float>{}), contiguous2(0, 3), upload(random_values(12, 1)),
                              contiguous2(3, 4));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);
  EXPECT_TRUE(recorded_launches().empty());
  // Here the operands are empty but the output has 2 × 4 = 8 elements. Each is an empty sum, so
  // zeros have to be written and the call must not stop early as it does for an empty output.
  auto zeros = cuda_matmul_2d(device(), upload(std::vector<float>{}), contiguous2(2, 0),
                              upload(std::vector<float>{}), contiguous2(0, 4));
  ASSERT_TRUE(zeros.has_value()) << error_text(zeros);
  EXPECT_EQ(download(*zeros), std::vector<float>(8, 0.0f)) << "k = 0 writes zeros";
}

TEST_F(Products, MatmulErrors) {
  const F32Buffer a = upload(random_values(6, 1));
  const F32Buffer b = upload(random_values(20, 2));
  const F32Buffer c = upload(random_values(12, 3));
  EXPECT_EQ(error_text(cuda_matmul_2d(device(), a, contiguous2(2, 3), b, contiguous2(4, 5))),
            dispatch_text("matmul dimension mismatch: lhs [2, 3], rhs [4, 5]"));
  // The operands agree on k = 3, but their product is 2 × 4 and the output is described as 3 × 4.
  EXPECT_EQ(error_text(cuda_matmul(device(), a, contiguous2(2, 3), b, contiguous2(3, 4), c, contiguous2(3, 4))),
            dispatch_text("matmul dimension mismatch: lhs [2, 3], rhs [3, 4], out [3, 4]"));
  // The output is the rhs buffer. The kernel would overwrite inputs that other outputs still have
  // to read, so aliasing is refused for lhs and rhs alike.
  EXPECT_EQ(error_text(cuda_matmul(device(), a, contiguous2(2, 3), b, contiguous2(3, 4), b, contiguous2(2, 4))),
            dispatch_text("output buffer must not alias either input buffer"));
  EXPECT_EQ(error_text(cuda_matmul(device(), a, contiguous2(3, 2), c, contiguous2(2, 4), c, contiguous2(3, 4))),
            dispatch_text("output buffer must not alias either input buffer"));
  // A row stride of 0 puts the three output rows on the same two elements, so their writes would
  // collide.
  EXPECT_EQ(error_text(cuda_matmul(device(), b, contiguous2(3, 3), a, contiguous2(3, 2), c,
                                   nusk::Layout2{{3, 2}, {0, 1}, 0})),
            dispatch_text("matmul output layout must not contain zero-stride aliasing"));
  // A 3 × 3 lhs reaches offset 8, but the buffer holds 6 elements.
  EXPECT_EQ(error_text(cuda_matmul(device(), a, contiguous2(3, 3), b, contiguous2(3, 4), c, contiguous2(3, 4))),
            layout_text("Storage error: storage length 6 does not cover layout physical offsets 0..=8"));
}

TEST_F(Products, BatchedMatmulWithBroadcastBatches) {
  struct Case {
    std::uint64_t ba, bb, m, k, n;
  };
  // The second and third cases have a single item on one side, which is reused for each item of
  // the other side.
  for (const Case& c : {Case{3, 3, 2, 5, 4}, Case{1, 3, 17, 3, 5}, Case{4, 1, 3, 16, 17}, Case{2, 2, 1, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.ba << " x " << c.bb);
    const std::vector<float> a = random_values(c.ba * c.m * c.k, 5);
    const std::vector<float> b = random_values(c.bb * c.k * c.n, 6);
    const nusk::Layout3 la{{c.ba, c.m, c.k}, {static_cast<std::int64_t>(c.m * c.k), static_cast<std::int64_t>(c.k), 1}, 0};
    const nusk::Layout3 lb{{c.bb, c.k, c.n}, {static_cast<std::int64_t>(c.k * c.n), static_cast<std::int64_t>(c.n), 1}, 0};
    auto out = cuda_batched_matmul(device(), upload(a), la, upload(b), lb);
    ASSERT_TRUE(out.has_value()) << error_text(out);
    // Batch counts are equal or one of them is 1, so the larger one is the count of the result.
    const std::uint64_t batch = std::max(c.ba, c.bb);
    std::vector<double> want;
    for (std::uint64_t t = 0; t < batch; ++t) {
      // Each item is viewed as a matrix inside the batch buffer. A broadcast side keeps offset 0,
      // so its single item is read again for each t.
      const nusk::Layout2 ia{{c.m, c.k}, {static_cast<std::int64_t>(c.k), 1},
                             c.ba == 1 ? 0 : t * c.m * c.k};
      const nusk::Layout2 ib{{c.k, c.n}, {static_cast<std::int64_t>(c.n), 1},
                             c.bb == 1 ? 0 : t * c.k * c.n};
      const std::vector<double> item = host_matmul(a, ia, b, ib);
      want.insert(want.end(), item.begin(), item.end());
    }
    EXPECT_TRUE(all_close(download(*out), want, 0, product_tolerance(c.k)));
  }
}

TEST_F(Products, BatchedMatmulShapesAndSlices) {
  const F32Buffer a = upload(random_values(12, 1));
  const F32Buffer b = upload(random_values(18, 2));
  // The inner dimensions agree at 3; the refusal comes from batch counts 2 and 3, neither of which
  // is 1 and could be broadcast.
  EXPECT_EQ(error_text(cuda_batched_matmul(device(), a, nusk::Layout3{{2, 2, 3}, {6, 3, 1}, 0}, b,
                                           nusk::Layout3{{3, 3, 2}, {6, 2, 1}, 0})),
            dispatch_text("batched matmul shape mismatch: lhs [2, 2, 3], rhs [3, 3, 2]"));
  // With k = 0 the output still has 3 · 2 · 4 = 24 elements, which must be zeros as in the
  // unbatched product.
  auto zeros = cuda_batched_matmul(device(), upload(std::vector<float>{}), nusk::Layout3{{3, 2, 0}, {0, 0, 1}, 0},
                                   upload(std::vector<float>{}), nusk::Layout3{{3, 0, 4}, {0, 4, 1}, 0});
  ASSERT_TRUE(zeros.has_value()) << error_text(zeros);
  EXPECT_EQ(download(*zeros), std::vector<float>(24, 0.0f));

  // 70,000 items take two launches: 65,535 from item 0, then 4,465 from item 65,535.
  const std::vector<float> ones(70000, 1.0f);
  const F32Buffer x = upload(ones);
  const nusk::Layout3 items{{70000, 1, 1}, {1, 1, 1}, 0};
  // The launches are recorded and not carried out, so the checks below look at launch shapes and
  // leave the output values alone.
  standin().configure("launches=record");
  standin().clear_launches();
  ASSERT_TRUE(cuda_batched_matmul(device(), x, items, x, items).has_value());
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 2u);
  // 65,535 is the limit for the grid's z dimension, so the 70,000 items cannot go in one launch.
  EXPECT_EQ(launches[0].grid[2], 65535u);
  EXPECT_EQ(launches[1].grid[2], 4465u);
  // The block covers one 16 × 16 output tile, one thread per element.
  EXPECT_EQ(launches[0].block[0] * launches[0].block[1], 256u);
}

// Outputs taller than 65,535 row tiles of 16: the grid stops at the driver's y limit
// and each block walks further tiles, so every row is written, and each launch stays
// within the limits the driver enforces. (Each launch runs 16.8 M threads on the
// stand-in; the batched product shares the product's walk and is only recorded.)
TEST_F(Products, TallOutputsFoldTheirRowTiles) {
  constexpr std::uint64_t kRows = 16 * 65535 + 17;  // 1,048,577: one tile and a row past the limit
  std::vector<float> column(kRows);
  std::vector<float> doubled(kRows);
  for (std::uint64_t i = 0; i < kRows; ++i) {
    // Small integers double exactly in float, so results can be compared for equality. The period
    // 13 exposes a misplaced fold: rows 16 · 65,535 = 1,048,560 apart differ by 6 in i % 13, so a
    // tile written from the wrong rows gets other values.
    column[i] = static_cast<float>(static_cast<int>(i % 13) - 6);
    doubled[i] = 2.0f * column[i];
  }
  const F32Buffer a = upload(column);
  const F32Buffer two = upload(std::vector<float>{2.0f});

  // k is 1, a single block of terms, so this takes the tiled kernel and not the split one.
  auto product = cuda_matmul_2d(device(), a, contiguous2(kRows, 1), two, contiguous2(1, 1));
  ASSERT_TRUE(product.has_value()) << error_text(product);
  EXPECT_EQ(download(*product), doubled);
  auto kron = cuda_kron(device(), a, contiguous2(kRows, 1), two, contiguous2(1, 1));
  ASSERT_TRUE(kron.has_value()) << error_text(kron);
  EXPECT_EQ(download(*kron), doubled);
  // Set only now, because the two products above must really run for their values to be checked.
  // Their launches are already on record, as SetUp cleared the list before them.
  standin().configure("launches=record");
  auto batched = cuda_batched_matmul(device(), a, nusk::Layout3{{1, kRows, 1}, {0, 1, 1}, 0}, two,
                                     nusk::Layout3{{1, 1, 1}, {1, 1, 1}, 0});
  ASSERT_TRUE(batched.has_value()) << error_text(batched);

  const auto launches = recorded_launches();
  // One launch each for the product, the Kronecker product and the batched product: folding the
  // rows must not turn into extra launches.
  ASSERT_EQ(launches.size(), 3u);
  for (const auto& l : launches) {
    EXPECT_EQ(l.grid[0], 1u) << l.kernel;
    EXPECT_EQ(l.grid[1], 65535u) << l.kernel;
    EXPECT_EQ(l.grid[2], 1u) << l.kernel;
  }
}

// The device's bits for A · B (row-major m × n), each output summed in the blocked order.
std::vector<float> blocked_matmul(const std::vector<float>& a, const nusk::Layout2& la, const std::vector<float>& b,
                                  const nusk::Layout2& lb) {
  // Applies blocked_product to each output with separate rounding of product and sum. The operands
  // are cast back to float, since at returns double and a double product would skip the f32
  // rounding that the device performs. The cast loses nothing, as the stored values are floats.
  const auto [m, k] = la.shape;
  const std::uint64_t n = lb.shape[1];
  std::vector<float> c(m * n);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      c[i * n + j] = blocked_product(
          k, [&](std::uint64_t p) { return static_cast<float>(at(a, la, i, p)); },
          [&](std::uint64_t p) { return static_cast<float>(at(b, lb, p, j)); }, false);
  return c;
}

// Thin outputs over inner dimensions on both sides of the 65,536-term slices: the split
// partials give the tiled kernel's bits, which are the blocked order's, with an
// infinity and a NaN in the last slice propagating as they do there.
TEST_F(Products, SplitThinProductsKeepTheTiledBits) {
  struct Case {
    std::uint64_t m, k, n;
    bool special;
  };
  // The inner dimensions lie around slice ends: 65,536 fills one slice, 65,537 starts a second
  // with one term, and 131,073 does the same for a third. The last case has an output that fills a
  // 16 × 16 tile.
  const Case cases[] = {{1, 65535, 1, false},  {1, 65536, 1, false}, {2, 65537, 3, false}, {1, 131071, 1, false},
                        {4, 131072, 3, false}, {3, 131073, 2, true}, {16, 70000, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.k << " * " << c.k << "x" << c.n);
    std::vector<float> a = random_values(c.m * c.k, 11);
    const std::vector<float> b = random_values(c.k * c.n, 12);
    // With k = 131,073 the third slice is the single term 131,072, which takes row 0's infinity.
    // The special terms of rows 1 and 2, at 131,003 and 131,000, fall into the second slice and
    // have to pass through the later folds.
    if (c.special) {
      a[c.k - 1] = INFINITY;              // row 0, the last term
      a[c.k + c.k - 70] = NAN;            // row 1, late in the last slice
      a[2 * c.k + 131000] = -INFINITY;    // row 2
    }
    const nusk::Layout2 la = contiguous2(c.m, c.k), lb = contiguous2(c.k, c.n);
    const F32Buffer da = upload(a), db = upload(b);
    standin().clear_launches();
    auto split = cuda_matmul_2d(device(), da, la, db, lb);
    ASSERT_TRUE(split.has_value()) << error_text(split);
    const auto launches = recorded_launches();
    // A split product is two launches, the partials and their combination; a tiled product would
    // show up as one.
    ASSERT_EQ(launches.size(), 2u);
    // Only the 16 × 16 output fills its tile and uses the staging kernel; the smaller outputs use
    // the plain partials kernel.
    EXPECT_STREQ(launches[0].kernel, c.m == 16 ? "product_tile_partials_kernel" : "product_partials_kernel");
    EXPECT_STREQ(launches[1].kernel, "product_combine_kernel");
    const std::vector<float> want = blocked_matmul(a, la, b, lb);
    EXPECT_TRUE(same_bits(download(*split), want));
    // Both paths are compared with the same host bits, so a mistake shared by the two kernels is
    // caught as well.
    EXPECT_TRUE(same_bits(tiled_matmul(da, la, db, lb), want));
    if (c.special) {
      const std::vector<float> got = download(*split);
      // Column 0 of rows 0, 1 and 2 is at 0, n and 2n. The sign of an infinity depends on the
      // random rhs factor, so just its kind is checked here; same_bits above has compared the
      // sign.
      EXPECT_TRUE(std::isinf(got[0]));
      EXPECT_TRUE(std::isnan(got[c.n]));
      EXPECT_TRUE(std::isinf(got[2 * c.n]));
    }
  }
}

// The switch: with 4 multiprocessors, outputs of fewer than 8 tiles of 16 × 16 split
// and larger ones do not, and a k of one 256-term block never splits; outputs that
// fill their tiles stage them. Every path gives the blocked order's bits, through
// transposed and offset operands too.
TEST_F(Products, SplitSwitchesByTilesAndBlocks) {
  // The multiprocessor count is fixed here so that the choice of kernel does not depend on the
  // device the suite runs on.
  const CudaDevice four = with_multiprocessors(device(), 4);
  struct Case {
    std::uint64_t m, k, n;
    const char* kernel;
  };
  // With 4 multiprocessors the limit is 8 tiles. 16 × 112 is 7 tiles and splits, 16 × 128 is 8 and
  // does not; 112 rows make 7 tiles, and one more row starts the eighth. A k of 257 is the
  // smallest with two blocks.
  const Case cases[] = {{16, 600, 112, "product_tile_partials_kernel"}, {16, 600, 128, "matmul_kernel"},
                        {112, 300, 1, "product_partials_kernel"},       {113, 300, 1, "matmul_kernel"},
                        {1, 256, 1, "matmul_kernel"},                   {1, 257, 1, "product_partials_kernel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.k << " * " << c.k << "x" << c.n);
    // Three extra elements make room for the offset: the last element of the view is at m · k + 2.
    const std::vector<float> a = random_values(c.m * c.k + 3, 13);
    const std::vector<float> b = random_values(c.k * c.n, 14);
    // Element (i, p) is at 3 + i + m · p, so the terms of one row lie m apart in memory.
    const nusk::Layout2 la{{c.m, c.k}, {1, static_cast<std::int64_t>(c.m)}, 3};  // transposed, offset 3
    const nusk::Layout2 lb = contiguous2(c.k, c.n);
    standin().clear_launches();
    auto got = cuda_matmul_2d(four, upload(a), la, upload(b), lb);
    ASSERT_TRUE(got.has_value()) << error_text(got);
    const auto launches = recorded_launches();
    ASSERT_FALSE(launches.empty());
    // The first launch is enough to tell the paths apart, as a split product starts with its
    // partials and a tiled one has no earlier stage.
    EXPECT_STREQ(launches[0].kernel, c.kernel);
    EXPECT_TRUE(same_bits(download(*got), blocked_matmul(a, la, b, lb)));
  }
}

// Batched items with a long k split as one product over all items (a broadcast lhs
// included); many items fill the device and keep the tiled launch. Each item has the
// blocked order's bits.
TEST_F(Products, BatchedItemsSplitTheirLongInnerDimension) {
  const CudaDevice four = with_multiprocessors(device(), 4);
  struct Case {
    std::uint64_t ba, bb, m, k, n;
    bool split;
  };
  // Each item's output fits one tile, so the item count decides: 3 and 5 tiles stay under the
  // limit of 8 and split, while 20 do not. The first case also broadcasts the lhs and has a k that
  // runs past one slice.
  const Case cases[] = {{1, 3, 2, 70000, 3, true}, {5, 5, 1, 300, 2, true}, {20, 20, 2, 300, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ba << "x" << c.m << "x" << c.k << " * " << c.bb << "x" << c.k << "x" << c.n);
    const std::vector<float> a = random_values(c.ba * c.m * c.k, 15);
    const std::vector<float> b = random_values(c.bb * c.k * c.n, 16);
    const nusk::Layout3 la{{c.ba, c.m, c.k}, {static_cast<std::int64_t>(c.m * c.k), static_cast<std::int64_t>(c.k), 1}, 0};
    const nusk::Layout3 lb{{c.bb, c.k, c.n}, {static_cast<std::int64_t>(c.k * c.n), static_cast<std::int64_t>(c.n), 1}, 0};
    standin().clear_launches();
    auto got = cuda_batched_matmul(four, upload(a), la, upload(b), lb);
    ASSERT_TRUE(got.has_value()) << error_text(got);
    const auto launches = recorded_launches();
    ASSERT_FALSE(launches.empty());
    EXPECT_STREQ(launches[0].kernel, c.split ? "product_partials_kernel" : "batched_matmul_kernel");
    const std::uint64_t items = std::max(c.ba, c.bb);
    std::vector<float> want;
    for (std::uint64_t i = 0; i < items; ++i) {
      // A broadcast operand supplies item 0 for each output item.
      const std::uint64_t ia = c.ba == 1 ? 0 : i, ib = c.bb == 1 ? 0 : i;
      // Copies the item out as a contiguous matrix, so the unbatched reference can be used as it
      // is.
      const std::vector<float> ai(a.begin() + ia * c.m * c.k, a.begin() + (ia + 1) * c.m * c.k);
      const std::vector<float> bi(b.begin() + ib * c.k * c.n, b.begin() + (ib + 1) * c.k * c.n);
      const std::vector<float> ci = blocked_matmul(ai, contiguous2(c.m, c.k), bi, contiguous2(c.k, c.n));
      want.insert(want.end(), ci.begin(), ci.end());
    }
    EXPECT_TRUE(same_bits(download(*got), want));
  }
}

// Partials past their bound go one per 65,536-term slice (each thread or tile folds
// its slice's blocks), still in the blocked order; k = 140,000 ends in a short slice.
TEST_F(Products, SplitPartialsPerSliceKeepTheBits) {
  // A 1 × 1 output has partials formed by single threads, a 16 × 16 output has them formed by
  // whole tiles; both ways of folding a slice need the check.
  for (std::uint64_t m : {1u, 16u}) {
    SCOPED_TRACE(m);
    // 140,000 terms are two full slices of 65,536 and a third of 8,928, or 547 blocks of up to 256
    // terms.
    const std::uint64_t k = 140000, n = m;
    const std::vector<float> a = random_values(m * k, 17), b = random_values(k * n, 18);
    const F32Buffer da = upload(a), db = upload(b), dc = upload(std::vector<float>(m * n, 0.0f));
    // Turns a matrix layout into the split's operand form, keeping offset and strides as they are.
    const auto operand = [](const nusk::Layout2& l) {
      return SplitOperand{static_cast<std::int64_t>(l.offset), {l.strides[0], l.strides[1]}, 0};
    };
    // The bound of 3 partials per output is exactly the number of slices. One partial per block
    // would need 547 per output, so this bound forces one per slice.
    const SplitProduct product{.m = m,
                               .n = n,
                               .k = k,
                               .a = operand(contiguous2(m, k)),
                               .b = operand(contiguous2(k, n)),
                               .c = operand(contiguous2(m, n)),
                               .max_partials = m * n * 3};
    // Checked first, because the product is meant to be split only when this holds.
    ASSERT_TRUE(split_product_pays(device(), product));
    ASSERT_TRUE(cuda_split_product(device(), da.ptr, db.ptr, dc.ptr, product).has_value());
    EXPECT_TRUE(same_bits(download(dc), blocked_matmul(a, contiguous2(m, k), b, contiguous2(k, n))));
    // Two partials per output cannot hold three slices, so no split is possible. The values are
    // listed by position and depend on the order of SplitProduct's fields.
    EXPECT_FALSE(split_product_pays(device(), SplitProduct{product.items, m, n, k, product.a, product.b, product.c,
                                                           false, true, false, m * n * 2}));
  }
}

TEST_F(Products, KronMatchesDefinition) {
  struct Case {
    std::uint64_t p, q, r, s;
    bool transposed;
  };
  // The cases include a 1 × 1 factor on either side, a transposed lhs, and a column times a row
  // whose 17 × 17 output runs past one tile.
  for (const Case& c : {Case{2, 3, 4, 5, false}, Case{1, 1, 6, 7, false}, Case{6, 7, 1, 1, false},
                        Case{3, 5, 6, 4, true}, Case{17, 1, 1, 17, false}}) {
    SCOPED_TRACE(::testing::Message() << c.p << "x" << c.q << " (x) " << c.r << "x" << c.s);
    const std::vector<float> a = random_values(c.p * c.q, 7);
    const std::vector<float> b = random_values(c.r * c.s, 8);
    // transposed2 takes the shape of the stored matrix, so q and p are swapped to obtain a p × q
    // view.
    const nusk::Layout2 la = c.transposed ? transposed2(c.q, c.p) : contiguous2(c.p, c.q);
    const nusk::Layout2 lb = contiguous2(c.r, c.s);
    auto out = cuda_kron(device(), upload(a), la, upload(b), lb);
    ASSERT_TRUE(out.has_value()) << error_text(out);
    const std::uint64_t cols = c.q * c.s;
    std::vector<double> want(c.p * c.r * cols);
    // Output row i splits into lhs row i / r and rhs row i % r, and columns likewise with s. For 2
    // × 3 by 4 × 5, element (6, 7) is a(1, 1) · b(2, 2). The double product is exact and the cast
    // rounds it once, which is the correctly rounded f32 product, so the tolerance is 0.
    for (std::uint64_t i = 0; i < c.p * c.r; ++i)
      for (std::uint64_t j = 0; j < cols; ++j)
        want[i * cols + j] = static_cast<float>(at(a, la, i / c.r, j / c.s) * at(b, lb, i % c.r, j % c.s));
    EXPECT_TRUE(all_close(download(*out), want, 0, 0)) << "one f32 product per element";
  }
}

TEST_F(Products, KronEmptyOverflowAndLayoutErrors) {
  standin().clear_launches();
  auto empty = cuda_kron(device(), upload(std::vector<float>{}), contiguous2(0, 3), upload(random_values(4, 1)),
                         contiguous2(2, 2));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);
  EXPECT_TRUE(recorded_launches().empty());

  // Both size overflows must be refused before an output is allocated, which the unchanged count
  // confirms.
  const std::uint64_t before = device_allocations();
  const F32Buffer big = fake_buffer(1);
  // Zero strides make 2^33 rows fit a storage of one element, so the layout is covered and the
  // refusal comes from the row count 2^66. The buffer is a fake record, as no launch is reached.
  const nusk::Layout2 huge{{1ull << 33, 1}, {0, 0}, 0};
  EXPECT_EQ(error_text(cuda_kron(device(), big, huge, big, huge)),
            dispatch_text("Kronecker row count overflows usize: 8589934592 * 8589934592"));
  EXPECT_EQ(error_text(cuda_kron(device(), big, nusk::Layout2{{1, 1ull << 33}, {0, 0}, 0}, big,
                                 nusk::Layout2{{1, 1ull << 33}, {0, 0}, 0})),
            dispatch_text("Kronecker column count overflows usize: 8589934592 * 8589934592"));
  EXPECT_EQ(device_allocations(), before);
  // Uploaded after the count has been compared, since the upload itself allocates.
  const F32Buffer small = upload(random_values(4, 2));
  EXPECT_EQ(error_text(cuda_kron(device(), small, contiguous2(2, 3), small, contiguous2(2, 2))),
            layout_text("Storage error: storage length 4 does not cover layout physical offsets 0..=5"));
}

TEST_F(Products, StridedCopyBroadcastsAndRefuses) {
  const F32Buffer row = upload(std::vector<float>{1, 2, 3, 4});
  auto out = cuda_alloc_f32(device(), 12);
  ASSERT_TRUE(out.has_value());
  // The one-row input is repeated for the three output rows, which the expected values show as
  // three copies.
  ASSERT_TRUE(cuda_strided_copy(device(), row, contiguous2(1, 4), *out, contiguous2(3, 4), 256).has_value());
  EXPECT_EQ(download(*out), (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
  // Into a transposed output: element (i, j) lands at j * 3 + i.
  const F32Buffer m = upload(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_TRUE(cuda_strided_copy(device(), m, contiguous2(3, 4), *out, nusk::Layout2{{3, 4}, {1, 3}, 0}, 256));
  EXPECT_EQ(download(*out), (std::vector<float>{1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));

  // A dimension can be stretched only from 1, so 2 rows cannot be broadcast to 3.
  EXPECT_EQ(error_text(cuda_strided_copy(device(), m, contiguous2(2, 4), *out, contiguous2(3, 4), 256)),
            layout_text("Incompatible broadcast: from [2, 4] to [3, 4]"));
  // Zero strides are fine for reading a broadcast input, but in the output they would make three
  // rows write the same four elements.
  EXPECT_EQ(error_text(cuda_strided_copy(device(), m, contiguous2(3, 4), *out, nusk::Layout2{{3, 4}, {0, 1}, 0}, 256)),
            dispatch_text("output layout must not contain zero-stride aliasing"));
}

// A reference power of a small matrix in double.
std::vector<double> host_power(const std::vector<float>& a, std::uint64_t n, std::uint32_t e) {
  // Starts from the identity and multiplies by the matrix e times, so e = 0 yields the identity
  // without a special case. The input is read as contiguous n × n.
  std::vector<double> result(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) result[i * n + i] = 1.0;
  for (std::uint32_t t = 0; t < e; ++t) {
    std::vector<double> next(n * n, 0.0);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t p = 0; p < n; ++p) next[i * n + j] += result[i * n + p] * a[p * n + j];
    result = std::move(next);
  }
  return result;
}

TEST_F(Products, MatpowZeroToSixteen) {
  // Entries below 1/n in magnitude keep every power's entries below 1.
  const std::uint64_t n = 6;
  const std::vector<float> a = random_values(n * n, 13, -1.0f / n, 1.0f / n);
  const F32Buffer input = upload(a);
  // The range covers 0, 1, powers of two and exponents with several bits set, so squarings and
  // multiplications into the result are mixed in different ways.
  for (std::uint32_t e = 0; e <= 16; ++e) {
    SCOPED_TRACE(e);
    auto power = cuda_matpow(device(), input, contiguous2(n, n), e);
    ASSERT_TRUE(power.has_value()) << error_text(power);
    // Each of the ≤ 8 products rounds sums of n terms below 1.
    EXPECT_TRUE(all_close(download(*power), host_power(a, n, e), 0, 8 * product_tolerance(n)));
  }
}

TEST_F(Products, MatpowProductsAndEdgeCases) {
  std::vector<float> a = random_values(9, 14);
  const F32Buffer input = upload(a);
  // Cleared after the upload and before the call, so the count below belongs to this one power.
  standin().clear_launches();
  ASSERT_TRUE(cuda_matpow(device(), input, contiguous2(3, 3), 5).has_value());
  std::size_t products = 0;
  // The comparison adds 1 for a match and 0 otherwise; other kernels used along the way, such as
  // copies, are not counted.
  for (const auto& l : recorded_launches()) products += std::string(l.kernel) == "matmul_kernel";
  EXPECT_EQ(products, 3u) << "exponent 5: R = B, then B·B, B·B, R·B";

  // Exponent 0 never reads the input; exponent 1 copies it, with no product that could
  // turn the zeros beside an infinity into 0 · inf.
  std::vector<float> special(9, std::nanf(""));
  // The input is all NaN, so a single product with it would show up in the expected identity.
  auto identity = cuda_matpow(device(), upload(special), contiguous2(3, 3), 0);
  EXPECT_EQ(download(*identity), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // With an infinity at (1, 2), multiplying by the identity would add 0 · inf = NaN to other
  // elements of that row or column.
  a[1 * 3 + 2] = INFINITY;
  a[0 * 3 + 2] = a[2 * 3 + 2] = -0.0f;
  standin().clear_launches();
  const std::vector<float> once = download(*cuda_matpow(device(), upload(a), contiguous2(3, 3), 1));
  for (const auto& l : recorded_launches()) EXPECT_NE(std::string(l.kernel), "matmul_kernel");
  // Bits are compared so that the -0.0 entries count: a copy keeps their sign, while adding them
  // to +0.0 in a product would lose it.
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(once[i]), std::bit_cast<std::uint32_t>(a[i])) << i;

  standin().clear_launches();
  auto seventeen = cuda_matpow(device(), upload(random_values(17 * 17, 1)), contiguous2(17, 17), 0);
  ASSERT_TRUE(seventeen.has_value());
  const auto launches = recorded_launches();
  // Exponent 0 takes one launch that writes the identity directly, with no copy or product before
  // it.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(std::string(launches[0].kernel), "matrix_identity_kernel");
  // 17 rows in tiles of 16 need 2 tiles, and the same holds for the columns.
  EXPECT_EQ(launches[0].grid[0], 2u);
  EXPECT_EQ(launches[0].grid[1], 2u);

  // A 0 × 0 matrix is square, so it is accepted and gives an empty result even for an exponent
  // that would otherwise need products.
  auto empty = cuda_matpow(device(), upload(std::vector<float>{}), contiguous2(0, 0), 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);
  // The buffer has 9 elements and covers 2 × 3, so the refusal is about the shape and not the
  // storage.
  EXPECT_EQ(error_text(cuda_matpow(device(), input, contiguous2(2, 3), 2)),
            dispatch_text("matpow requires a square matrix, got shape [2, 3]"));
}

}  // namespace
}  // namespace cuda_ops_test
