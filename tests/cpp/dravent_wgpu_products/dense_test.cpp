// Dense, batched and Kronecker products on the real device against naive f64 loops.
#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "dravent_wgpu/application/matrix_power.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"
#include "dravent_wgpu/application/products.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "products_fixture.hpp"

namespace dravent_wgpu::application {
namespace {

using namespace products_testing;

// One past the largest u32. Its square is 2^64, which no longer fits 64 bits, hence the Kronecker
// overflow cases. kBig - 15 is the smallest inner dimension that reaches 2^32 once 15 is added to
// round up to steps of 16.
constexpr std::uint64_t kBig = std::uint64_t{1} << 32;

// Only whether the call succeeded, and its error.
template <typename T>
dravent_core::domain::AccelResult<void> outcome(const dravent_core::domain::AccelResult<T>& r) {
  // Dropping the value lets matrix, batch and void results sit in one table of cases.
  if (r) return {};
  return std::unexpected(r.error());
}

TEST(ProductKernels, EveryKeyCompilesAndTheBatchedProductSharesTheMatmulPipeline) {
  // A device of its own, so the count below sees only these keys.
  const auto ctx = fresh_device();
  // The four tiles of the product (plain and running blocks side by side) and the four
  // lane groups of its small outputs: 4 or 1 rows and columns per lane; and the pass
  // that adds up block sums.
  for (std::uint32_t r : {1u, 4u})
    for (std::uint32_t c : {1u, 4u}) {
      // The third tile field defaults to the plain variant; passing true asks for a separate key,
      // so each (r, c) pair contributes three pipelines together with the blocks variant.
      EXPECT_TRUE(matmul_pipeline(ctx, MatmulTile{r, c}));
      EXPECT_TRUE(matmul_pipeline(ctx, MatmulTile{r, c, true}));
      EXPECT_TRUE(matmul_blocks_pipeline(ctx, MatmulTile{r, c}));
    }
  EXPECT_TRUE(matmul_combine_pipeline(ctx));
  EXPECT_TRUE(kron_pipeline(ctx));
  // The result is kept so that a second request at the end can be compared with it.
  auto identity = build_matrix_identity_pipeline(ctx);
  ASSERT_TRUE(identity) << text(identity.error());
  EXPECT_TRUE(spmm_pipeline(ctx, kWorkgroupSize));
  EXPECT_TRUE(spmm_dense_rhs_pipeline(ctx, kWorkgroupSize));
  EXPECT_TRUE(spmv_pipeline(ctx, kWorkgroupSize));
  // Four (r, c) pairs times three variants make 12; combine, Kronecker, identity and the three
  // sparse pipelines add 6. A new pipeline key built above must raise this number and the one
  // below.
  EXPECT_EQ(cached_pipelines(ctx), 18u);

  // The same 2 × 3 and 3 × 4 values serve both products, the batched one as a batch of one. If
  // either call needed a pipeline not built above, the second count would exceed 18.
  const auto a = upload_matrix(random_values(6, -1, 1), 2, 3, ctx);
  const auto b = upload_matrix(random_values(12, -1, 1), 3, 4, ctx);
  ASSERT_TRUE(webgpu_matmul(ctx, a, b));
  ASSERT_TRUE(webgpu_batched_matmul(ctx, WgpuMatrixBatch{a.buffer, {{1, 2, 3}, {6, 3, 1}, 0}},
                                    WgpuMatrixBatch{b.buffer, {{1, 3, 4}, {12, 4, 1}, 0}}));
  EXPECT_EQ(cached_pipelines(ctx), 18u);
  // Asking again must yield the cached pipeline, equal to the first, and not a newly built one.
  EXPECT_EQ(*build_matrix_identity_pipeline(ctx), *identity);
}

TEST(Matmul, TileEdgeSizesMatchTheReference) {
  // 15, 16, 17 and 33 sit around the 16-deep staging of k and the thin tiles (one
  // output per lane up to 16 rows or columns), 63, 64 and 65 around the 64 × 64 tile:
  // partial tiles in every direction, zero padding along k, lanes outside the output.
  const std::array<std::uint64_t, 8> extents{1, 15, 16, 17, 33, 63, 64, 65};
  const std::array<std::uint64_t, 5> depths{1, 15, 16, 17, 33};
  // The seed advances for each operand, so lhs and rhs differ and a failing size can be reproduced
  // from the loop order.
  std::uint32_t seed = 1;
  for (auto m : extents)
    for (auto k : depths)
      for (auto n : extents) {
        const auto av = random_values(m * k, -1, 1, seed++);
        const auto bv = random_values(k * n, -1, 1, seed++);
        auto c = webgpu_matmul(device(), upload_matrix(av, m, k), upload_matrix(bv, k, n));
        ASSERT_TRUE(c) << text(c.error());
        // The product allocates its own output, which must be dense and row-major: row stride n,
        // column stride 1, offset 0. The reference comparison below relies on that order.
        EXPECT_EQ(c->layout, (nusk::Layout2{{m, n}, {std::int64_t(n), 1}, 0}));
        // The tolerance grows with k, the number of summed terms. A mismatch ends the helper only,
        // not this test, so the remaining sizes still run and the label tells which one failed.
        expect_product_near(download(c->buffer), reference_product(av, bv, m, k, n), k,
                            fmt::format("[{}, {}] x [{}, {}]", m, k, k, n));
      }
}

TEST(Matmul, StridedOperandsAreReadThroughTheirLayouts) {
  // lhs: the transpose of a stored 33 × 17 matrix (row stride 1, column stride 17);
  // rhs: rows of a padded buffer at an offset, walked backwards (negative row stride).
  const std::uint64_t m = 17, k = 33, n = 20;
  // Stored rows are 17 long, so lhs element (i, j) is stored[j * 17 + i].
  const auto stored = random_values(k * m, -2, 2, 11);
  const WgpuMatrix lhs{upload(stored), {{m, k}, {1, std::int64_t(m)}, 0}};
  const std::uint64_t pitch = n + 3;
  const auto padded = random_values(5 + k * pitch, -2, 2, 12);
  // The offset points at the last stored row because the stride goes down. With n = 20 the pitch
  // is 23, row 0 starts at 5 + 32 * 23 = 741 and row 32 at 5. The largest index read is 760,
  // within the 764 stored values.
  const WgpuMatrix rhs{upload(padded), {{k, n}, {-std::int64_t(pitch), 1}, 5 + (k - 1) * pitch}};
  auto c = webgpu_matmul(device(), lhs, rhs);
  ASSERT_TRUE(c) << text(c.error());
  // Both operands are flattened on the host through the very layouts given to the device, since
  // the reference product expects row-major input.
  expect_product_near(download(c->buffer),
                      reference_product(dense_of(stored, lhs.layout), dense_of(padded, rhs.layout), m, k, n), k,
                      "strided");

  // Into an output that is itself a transposed view: out[i, j] lands at j·m + i.
  auto out_buffer = infrastructure::alloc_storage_f32(device(), m * n);
  // Each of the 17 * 20 elements has its own offset here, as an output layout needs; only the
  // order differs from the dense one.
  const WgpuMatrix out{*out_buffer, {{m, n}, {1, std::int64_t(m)}, 0}};
  ASSERT_TRUE(webgpu_matmul_into(device(), lhs, rhs, out));
  const auto got = download(out.buffer);
  const auto want = download(c->buffer);
  // Exact equality is asked for: the output layout may move a value but not change its rounding.
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) EXPECT_EQ(got[j * m + i], want[i * n + j]);
}

TEST(Matmul, EmptyInnerDimensionGivesZerosAndEmptyShapesGiveEmptyOutputs) {
  // A [2, 0] by [0, 3] product has six elements, each an empty sum and therefore zero. Both
  // operands can share one empty buffer because neither has an element to read.
  const WgpuMatrix none{upload(std::vector<float>{}), {{2, 0}, {0, 1}, 0}};
  const WgpuMatrix none_rhs{none.buffer, {{0, 3}, {3, 1}, 0}};
  auto zeros = webgpu_matmul(device(), none, none_rhs);
  ASSERT_TRUE(zeros) << text(zeros.error());
  EXPECT_EQ(download(zeros->buffer), std::vector<float>(6, 0.0f));

  const auto b = upload_matrix(random_values(6, -1, 1), 3, 2);
  // Here the output itself is empty: [0, 3] times [3, 2] keeps the column count 2 in its shape
  // while its buffer has length 0.
  auto empty = webgpu_matmul(device(), WgpuMatrix{none.buffer, {{0, 3}, {3, 1}, 0}}, b);
  ASSERT_TRUE(empty) << text(empty.error());
  EXPECT_EQ(empty->buffer.len, 0u);
  EXPECT_EQ(empty->layout.shape, (Shape2{0, 2}));
}

TEST(DenseProducts, ErrorTexts) {
  const auto& ctx = device();
  const auto a23 = upload_matrix(random_values(6, -1, 1), 2, 3);
  const auto b42 = upload_matrix(random_values(8, -1, 1), 4, 2);
  const auto b34 = upload_matrix(random_values(12, -1, 1), 3, 4);
  const auto out24 = WgpuMatrix{*infrastructure::alloc_storage_f32(ctx, 8), {{2, 4}, {4, 1}, 0}};
  const auto out33 = WgpuMatrix{*infrastructure::alloc_storage_f32(ctx, 9), {{3, 3}, {3, 1}, 0}};
  const WgpuMatrix beyond{a23.buffer, {{2, 3}, {3, 1}, 1}};  // last element one past the buffer
  // Zero strides map all 2^32 elements to offset 0, so a buffer of six values covers the layout
  // and the size checks are reached without a huge allocation.
  const WgpuMatrix huge_rows{a23.buffer, {{kBig, 1}, {0, 0}, 0}};
  const WgpuMatrix huge_cols{a23.buffer, {{1, kBig}, {0, 0}, 0}};
  // This [2, 4] layout would also run past the six-element buffer, yet the case below expects the
  // aliasing text, so the order of those checks matters.
  const WgpuMatrix a23_as_out{a23.buffer, {{2, 4}, {4, 1}, 0}};

  using Batch = WgpuMatrixBatch;
  // Each entry holds a name, the outcome and the message without its common prefix. The calls run
  // while the list is built, before the loop looks at any result. A batch of one is broadcast to
  // larger batches but not to zero, so 1 against 0 counts as a mismatch, just as 2 against 3 does.
  const std::vector<std::tuple<std::string, dravent_core::domain::AccelResult<void>, std::string>> cases{
      {"inner dimensions", outcome(webgpu_matmul(ctx, a23, b42)), "matmul dimension mismatch: lhs [2, 3], rhs [4, 2]"},
      {"output shape", webgpu_matmul_into(ctx, a23, b34, out33),
       "matmul dimension mismatch: lhs [2, 3], rhs [3, 4], out [3, 3]"},
      {"output aliases lhs", webgpu_matmul_into(ctx, a23, b34, a23_as_out),
       "output buffer must not alias either input buffer"},
      {"output aliases rhs", webgpu_matmul_into(ctx, a23, b34, WgpuMatrix{b34.buffer, {{2, 4}, {4, 1}, 0}}),
       "output buffer must not alias either input buffer"},
      {"layout beyond buffer", webgpu_matmul_into(ctx, beyond, b34, out24),
       "layout rejected: Storage error: storage length 6 does not cover layout physical offsets 1..=6"},
      {"zero-stride output", webgpu_matmul_into(ctx, a23, b34, WgpuMatrix{out24.buffer, {{2, 4}, {0, 1}, 0}}),
       "matmul output layout must not contain zero-stride aliasing"},
      {"batched batches",
       outcome(webgpu_batched_matmul(ctx, Batch{a23.buffer, {{2, 2, 3}, {0, 3, 1}, 0}},
                                     Batch{b34.buffer, {{3, 3, 4}, {0, 4, 1}, 0}})),
       "batched matmul shape mismatch: lhs [2, 2, 3], rhs [3, 3, 4]"},
      {"batched 1 against 0",
       outcome(webgpu_batched_matmul(ctx, Batch{a23.buffer, {{1, 2, 3}, {6, 3, 1}, 0}},
                                     Batch{b34.buffer, {{0, 3, 4}, {12, 4, 1}, 0}})),
       "batched matmul shape mismatch: lhs [1, 2, 3], rhs [0, 3, 4]"},
      {"batched inner",
       outcome(webgpu_batched_matmul(ctx, Batch{a23.buffer, {{1, 2, 3}, {6, 3, 1}, 0}},
                                     Batch{b42.buffer, {{1, 4, 2}, {8, 2, 1}, 0}})),
       "batched matmul shape mismatch: lhs [1, 2, 3], rhs [1, 4, 2]"},
      {"Kronecker rows", outcome(webgpu_kron(ctx, huge_rows, huge_rows)),
       "Kronecker row count overflows usize: 4294967296 * 4294967296"},
      {"Kronecker columns", outcome(webgpu_kron(ctx, huge_cols, huge_cols)),
       "Kronecker column count overflows usize: 4294967296 * 4294967296"},
      // Zero-stride operands reach inner dimensions whose tile count wraps in u32.
      {"inner dimension at the tile range",
       outcome(webgpu_matmul(ctx, WgpuMatrix{a23.buffer, {{1, kBig - 15}, {0, 0}, 0}},
                             WgpuMatrix{b34.buffer, {{kBig - 15, 1}, {0, 0}, 0}})),
       "matmul inner dimension 4294967281 exceeds the kernel's u32 tile range"},
      {"largest u32 inner dimension",
       outcome(webgpu_matmul(ctx, WgpuMatrix{a23.buffer, {{1, kBig - 1}, {0, 0}, 0}},
                             WgpuMatrix{b34.buffer, {{kBig - 1, 1}, {0, 0}, 0}})),
       "matmul inner dimension 4294967295 exceeds the kernel's u32 tile range"},
  };
  for (const auto& [name, result, message] : cases) {
    // The check must be fatal, because the next lines read error(), which a successful result does
    // not have.
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().is<dravent_core::domain::Dispatch>()) << name;
    EXPECT_EQ(text(result.error()), "kernel dispatch failed: " + message) << name;
  }
  // The refused output was left as it was.
  EXPECT_EQ(download(out24.buffer), std::vector<float>(8, 0.0f));
}

TEST(DenseProducts, RefuseBuffersOfAnotherDevice) {
  // wgpu-native would bind them without complaint.
  const auto other = fresh_device();
  // Shapes and layouts agree on both sides, so the owning device is the one thing left to refuse.
  const auto mine = upload_matrix(random_values(4, -1, 1), 2, 2);
  const auto theirs = upload_matrix(random_values(4, -1, 1), 2, 2, other);
  const auto prefix = "kernel dispatch failed: WGPU ";
  const auto suffix = " buffer belongs to a different device";
  auto matmul = webgpu_matmul(device(), mine, theirs);
  ASSERT_FALSE(matmul);
  // prefix and suffix are plain character pointers; the std::string between them is what makes +
  // concatenate. The middle part names the operand, and the foreign buffer changes sides between
  // calls to check that name.
  EXPECT_EQ(text(matmul.error()), prefix + std::string("matmul rhs") + suffix);
  auto kron = webgpu_kron(device(), theirs, mine);
  ASSERT_FALSE(kron);
  EXPECT_EQ(text(kron.error()), prefix + std::string("Kronecker lhs") + suffix);
  auto batched = webgpu_batched_matmul(device(), WgpuMatrixBatch{theirs.buffer, {{1, 2, 2}, {4, 2, 1}, 0}},
                                       WgpuMatrixBatch{mine.buffer, {{1, 2, 2}, {4, 2, 1}, 0}});
  ASSERT_FALSE(batched);
  EXPECT_EQ(text(batched.error()), prefix + std::string("batched matmul lhs") + suffix);
  auto power = webgpu_matpow(device(), theirs, 2);
  ASSERT_FALSE(power);
  EXPECT_EQ(text(power.error()), prefix + std::string("matpow input") + suffix);
}

TEST(BatchedMatmul, BroadcastsABatchOfOneAndMatchesEveryItem) {
  struct Case {
    Shape3 lhs, rhs;
  };
  // The first case broadcasts the lhs and the third the rhs; the others pair equal batch counts.
  // The third also crosses 16 rows and 32 columns with its 17 × 33 items.
  const std::vector<Case> cases{
      {{1, 2, 3}, {5, 3, 4}}, {{3, 4, 5}, {3, 5, 2}}, {{4, 17, 16}, {1, 16, 33}},
      {{2, 1, 1}, {2, 1, 1}}, {{6, 3, 7}, {6, 7, 3}},
  };
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    const auto av = random_values(c.lhs[0] * c.lhs[1] * c.lhs[2], -1, 1, seed++);
    const auto bv = random_values(c.rhs[0] * c.rhs[1] * c.rhs[2], -1, 1, seed++);
    const WgpuMatrixBatch lhs{upload(av), *nusk::layout3_c_contiguous(c.lhs)};
    const WgpuMatrixBatch rhs{upload(bv), *nusk::layout3_c_contiguous(c.rhs)};
    auto out = webgpu_batched_matmul(device(), lhs, rhs);
    ASSERT_TRUE(out) << text(out.error());
    // Batch counts are equal or one of them is 1, so the larger is the output's count.
    const auto batches = std::max(c.lhs[0], c.rhs[0]);
    const auto [m, k, n] = std::tuple{c.lhs[1], c.lhs[2], c.rhs[2]};
    ASSERT_EQ(out->layout.shape, (Shape3{batches, m, n}));
    const auto got = download(out->buffer);
    for (std::uint64_t i = 0; i < batches; ++i) {
      // A shared operand stays at item 0 while the other advances. For [1, 2, 3] by [5, 3, 4],
      // item 2 uses lhs values 0 to 5 and rhs values 24 to 35.
      const auto la = c.lhs[0] == 1 ? 0 : i, lb = c.rhs[0] == 1 ? 0 : i;
      const std::vector<float> ai(av.begin() + la * m * k, av.begin() + (la + 1) * m * k);
      const std::vector<float> bi(bv.begin() + lb * k * n, bv.begin() + (lb + 1) * k * n);
      const std::vector<float> ci(got.begin() + i * m * n, got.begin() + (i + 1) * m * n);
      expect_product_near(ci, reference_product(ai, bi, m, k, n), k, fmt::format("batch {}", i));
    }
  }
}

TEST(BatchedMatmul, StridedBatchesAndEmptyExtents) {
  // lhs items are transposed views inside one buffer, at a batch stride with a gap.
  const std::uint64_t batches = 3, m = 5, k = 4, n = 6;
  // Each item takes 20 values followed by a gap of 7, after 2 leading values: 2 + 3 * 27 = 83 in
  // total. Items start at 2, 29 and 56.
  const auto stored = random_values(2 + batches * (m * k + 7), -1, 1, 21);
  const WgpuMatrixBatch lhs{upload(stored), {{batches, m, k}, {std::int64_t(m * k + 7), 1, std::int64_t(m)}, 2}};
  const auto bv = random_values(k * n, -1, 1, 22);
  // The rhs is a batch of one with batch stride 0, so this case combines broadcasting with a
  // strided lhs.
  const WgpuMatrixBatch rhs{upload(bv), {{1, k, n}, {0, std::int64_t(n), 1}, 0}};
  auto out = webgpu_batched_matmul(device(), lhs, rhs);
  ASSERT_TRUE(out) << text(out.error());
  const auto got = download(out->buffer);
  for (std::uint64_t i = 0; i < batches; ++i) {
    // The same view as item i of lhs, written as a two-dimensional layout: the batch stride moves
    // into the offset, and element (r, c) lies at c * 5 + r past it.
    const nusk::Layout2 item{{m, k}, {1, std::int64_t(m)}, 2 + i * (m * k + 7)};
    const std::vector<float> ci(got.begin() + i * m * n, got.begin() + (i + 1) * m * n);
    expect_product_near(ci, reference_product(dense_of(stored, item), bv, m, k, n), k, fmt::format("item {}", i));
  }

  const auto empty = upload(std::vector<float>{});
  // With no batches the output still has to report the item shape [2, 4].
  auto no_batches = webgpu_batched_matmul(device(), WgpuMatrixBatch{empty, {{0, 2, 3}, {6, 3, 1}, 0}},
                                          WgpuMatrixBatch{empty, {{0, 3, 4}, {12, 4, 1}, 0}});
  ASSERT_TRUE(no_batches) << text(no_batches.error());
  EXPECT_EQ(no_batches->layout.shape, (Shape3{0, 2, 4}));
  // Two batches of [2, 0] by [0, 3] give 2 * 2 * 3 = 12 empty sums, which must be written as
  // zeros.
  auto no_inner = webgpu_batched_matmul(device(), WgpuMatrixBatch{empty, {{2, 2, 0}, {0, 1, 1}, 0}},
                                        WgpuMatrixBatch{empty, {{2, 0, 3}, {3, 3, 1}, 0}});
  ASSERT_TRUE(no_inner) << text(no_inner.error());
  EXPECT_EQ(download(no_inner->buffer), std::vector<float>(12, 0.0f));
}

TEST(BatchedMatmul, ManyBatchesReturnOnlyWhatTheUniformPoolHolds) {
  // 3 leases per item are held until the one submission; afterwards the pool keeps at
  // most its own limit and drops the rest.
  const auto ctx = fresh_device();
  // At three leases per item, 40 items hold 120 leases at once.
  const std::uint64_t batches = 40;
  const auto av = random_values(batches * 4, -1, 1, 31);
  const auto bv = random_values(batches * 4, -1, 1, 32);
  auto out = webgpu_batched_matmul(ctx, WgpuMatrixBatch{upload(av, ctx), {{batches, 2, 2}, {4, 2, 1}, 0}},
                                   WgpuMatrixBatch{upload(bv, ctx), {{batches, 2, 2}, {4, 2, 1}, 0}});
  ASSERT_TRUE(out) << text(out.error());
  std::uint64_t pooled = 0;
  // The limit applies to the pool as a whole, so the entries are added over its shards. The device
  // is new, so no other test's leases are counted.
  for (const auto& shard : ctx.uniform_pool->shards) pooled += shard.shard_entries.load();
  EXPECT_LE(pooled, infrastructure::kUniformPoolEntries);
  const auto got = download(out->buffer, ctx);
  // The last 2 × 2 item is the final four values of each buffer; the braces build vectors from
  // those iterator pairs.
  const auto last = reference_product({av.end() - 4, av.end()}, {bv.end() - 4, bv.end()}, 2, 2, 2);
  expect_product_near({got.end() - 4, got.end()}, last, 2, "last batch");
}

TEST(Kron, MatchesTheDefinition) {
  // [2, 2] ⊗ [3, 1]: element (4, 1) is A(1, 1)·B(1, 0).
  const auto a = upload_matrix(std::vector<float>{1, 2, 3, 4}, 2, 2);
  const auto b = upload_matrix(std::vector<float>{5, 6, 7}, 3, 1);
  auto small = webgpu_kron(device(), a, b);
  ASSERT_TRUE(small) << text(small.error());
  EXPECT_EQ(small->layout.shape, (Shape2{6, 2}));
  const auto got_small = download(small->buffer);
  // Row 4 is 1 * 3 + 1 and column 1 is 1 * 1 + 0, so the factors are A(1, 1) = 4 and B(1, 0) = 6,
  // giving 24 at index 9.
  EXPECT_EQ(got_small[4 * 2 + 1], 4.0f * 6.0f);

  struct Case {
    Shape2 lhs, rhs;
    bool transpose_lhs;
  };
  for (const auto& c : std::vector<Case>{{{2, 3}, {4, 5}, false}, {{3, 2}, {17, 1}, true}, {{1, 1}, {16, 33}, false}}) {
    const auto av = random_values(c.lhs[0] * c.lhs[1], -3, 3, 41);
    const auto bv = random_values(c.rhs[0] * c.rhs[1], -3, 3, 42);
    WgpuMatrix lhs = upload_matrix(av, c.lhs[0], c.lhs[1]);
    // The host reads lhs through this copy of the layout; it must change together with lhs.layout,
    // or the expected values would describe another matrix.
    nusk::Layout2 read = lhs.layout;
    if (c.transpose_lhs) {
      // The same values read as the transpose of a stored [cols, rows] matrix.
      read = {c.lhs, {1, std::int64_t(c.lhs[0])}, 0};
      lhs.layout = read;
    }
    auto out = webgpu_kron(device(), lhs, upload_matrix(bv, c.rhs[0], c.rhs[1]));
    ASSERT_TRUE(out) << text(out.error());
    const auto got = download(out->buffer);
    const std::uint64_t cols = c.lhs[1] * c.rhs[1];
    for (std::uint64_t r = 0; r < c.lhs[0] * c.rhs[0]; ++r)
      for (std::uint64_t col = 0; col < cols; ++col) {
        // Quotients by the rhs extents select the lhs element and remainders the rhs one. For [3,
        // 2] ⊗ [17, 1], element (20, 1) is A(1, 1) * B(3, 0), and the transposed layout finds A(1,
        // 1) at index 1 * 3 + 1 = 4.
        const float want =
            element(av, read, r / c.rhs[0], col / c.rhs[1]) * bv[(r % c.rhs[0]) * c.rhs[1] + col % c.rhs[1]];
        ASSERT_EQ(got[r * cols + col], want) << r << ", " << col;  // one rounding either way
      }
  }

  const WgpuMatrix none{upload(std::vector<float>{}), {{0, 3}, {3, 1}, 0}};
  auto empty = webgpu_kron(device(), none, upload_matrix(random_values(20, -1, 1), 4, 5));
  ASSERT_TRUE(empty) << text(empty.error());
  // Zero rows times 4 stays zero, while the columns still multiply to 3 * 5 = 15.
  EXPECT_EQ(empty->layout.shape, (Shape2{0, 15}));
}

TEST(TileGrid, FoldsGridsBeyondTheDevicesDimensionLimit) {
  const auto& ctx = device();
  // Extents come in as rows, columns, but the grid starts with x, the columns. At 16 per tile, 33
  // rows need 3 tiles and 17 columns need 2, six in all.
  EXPECT_EQ(*tile_grid(ctx, 33, 17, "x", "y"), (WorkgroupGrid{2, 3, 6}));
  // 65,537 rows of tiles exceed 65,535: the 65,537 tiles are laid out 65,535 × 2.
  EXPECT_EQ(*tile_grid(ctx, 65'537 * 16, 1, "x", "y"), (WorkgroupGrid{65'535, 2, 65'537}));
  // 2^40 / 16 is 2^36 = 68719476736 tiles, beyond u32. Columns are reported under the x label and,
  // in the swapped call below, rows under the y label.
  auto wide = tile_grid(ctx, 1, std::uint64_t{1} << 40, "matmul workgroup_x", "matmul workgroup_y");
  ASSERT_FALSE(wide);
  EXPECT_EQ(text(wide.error()), "kernel dispatch failed: matmul workgroup_x 68719476736 exceeds u32 range");
  auto tall = tile_grid(ctx, std::uint64_t{1} << 40, 1, "matmul workgroup_x", "matmul workgroup_y");
  ASSERT_FALSE(tall);
  EXPECT_EQ(text(tall.error()), "kernel dispatch failed: matmul workgroup_y 68719476736 exceeds u32 range");
}

TEST(TileGrid, FoldedProductsReachEveryTile) {
  // 65,537 · 64 rows: more 64-row tiles of the product (and 16-row tiles of the
  // Kronecker product) than one grid dimension holds. The barriers of the tiled product
  // must stay intact when whole workgroups past the end leave.
  const std::uint64_t m = 65'537 * std::uint64_t{kMatmulTile};
  std::vector<float> column(m);
  // Whole numbers from -500 to 499 are exact in f32, as are their products with 2 and -1, so the
  // results can be compared without a tolerance.
  for (std::uint64_t i = 0; i < m; ++i) column[i] = float(i % 1000) - 500.0f;
  const auto a = upload_matrix(column, m, 1);
  const auto b = upload_matrix(std::vector<float>{2.0f, -1.0f}, 1, 2);
  auto c = webgpu_matmul(device(), a, b);
  ASSERT_TRUE(c) << text(c.error());
  const auto got = download(c->buffer);
  ASSERT_EQ(got.size(), 2 * m);
  for (std::uint64_t i = 0; i < m; ++i) {
    // The inner dimension is 1, so each output element is a single product. The index in the
    // message shows which tile was missed: i / 64 is its row of tiles.
    ASSERT_EQ(got[2 * i], 2.0f * column[i]) << i;
    ASSERT_EQ(got[2 * i + 1], -column[i]) << i;
  }
  // The Kronecker product folds the same way: a column times [1, 2].
  auto k = webgpu_kron(device(), a, b);
  ASSERT_TRUE(k) << text(k.error());
  // A column ⊗ a 1 × 2 row has the same elements in the same order as their matrix product, so the
  // values checked above serve as the reference.
  EXPECT_EQ(download(k->buffer), got);
}

}  // namespace
}  // namespace dravent_wgpu::application
