// CSR storage on the device (exact round trips, index narrowing, refused parts) and
// the sparse products against naive f64 loops over the dense form.
#include "dravent_wgpu/application/sparse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "dravent_wgpu/application/product_kernels.hpp"
#include "dravent_wgpu/infrastructure/csr_transfer.hpp"
#include "nusk/iter.hpp"
#include "products_fixture.hpp"

namespace dravent_wgpu::application {
namespace {

using namespace products_testing;
using infrastructure::CsrMatrix;
using infrastructure::download_csr;
using infrastructure::upload_csr;
using infrastructure::WgpuSparseStorage;

// One past the largest u32, so it fits the host's 64-bit indices but not the device's 32-bit ones.
constexpr std::uint64_t kBig = std::uint64_t{1} << 32;

// A rows × cols matrix whose entries are nonzero with probability `density`, in
// dense row-major form and as CSR.
struct Sparse {
  std::vector<float> dense;
  CsrMatrix csr;
};
// One seeded generator feeds both the keep decision and the value, and a value is drawn only for a
// kept entry. The same arguments therefore rebuild the same matrix, while a change of density
// shifts the entries that follow as well. A density of 0 leaves dense all zeros, and 1 draws a
// value everywhere.
Sparse random_sparse(std::uint64_t rows, std::uint64_t cols, double density, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::bernoulli_distribution keep(density);
  std::vector<float> dense(rows * cols, 0.0f);
  for (auto& v : dense)
    if (keep(gen)) v = value(gen);
  // The result is dereferenced unchecked, which relies on dense having exactly rows · cols
  // elements, as built above, also when either is 0.
  auto array = nusk::array2_from_shape_vec({rows, cols}, dense);
  return Sparse{dense, nusk_ops::application::sparse::csr_from_dense(nusk::array2_view(*array))};
}

// The context must be the one later passed to the product: buffers of another device are refused,
// as RefuseBuffersOfAnotherDevice checks.
WgpuSparseStorage upload_sparse(const CsrMatrix& m, const WebgpuDeviceContext& ctx = device()) {
  auto r = upload_csr(ctx, m);
  if (!r) {
    ADD_FAILURE() << "CSR upload failed: " << text(r.error());
    // ASSERT macros need a void function, and there is no storage to return here, so the failure
    // is recorded first and the process then stops.
    std::abort();
  }
  return std::move(*r);
}

// The index buffer is read back through the f32 download, so each float only carries the bits of a
// u32. Index 3 arrives as a tiny subnormal; converting its value instead of its bits would give 0.
std::vector<std::uint32_t> download_indices(const WgpuSparseStorage& s) {
  std::vector<std::uint32_t> out;
  for (float v : download(s.indices)) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// y = A·x in f64 with Σ|a||x| per row; the device sums each row's entries in order.
void expect_spmv_near(const std::vector<float>& got, const Sparse& a, std::uint64_t rows, std::uint64_t cols,
                      const std::vector<float>& x, const std::string& what) {
  // Guards the indexing of got below. A failed ASSERT leaves this helper only; the calling test
  // goes on.
  ASSERT_EQ(got.size(), rows) << what;
  for (std::uint64_t i = 0; i < rows; ++i) {
    double sum = 0.0, magnitude = 0.0;
    // Walks all columns, not just the stored ones: the zeros add nothing to either sum, so this
    // matches a sum over the row's CSR entries.
    for (std::uint64_t j = 0; j < cols; ++j) {
      sum += double(a.dense[i * cols + j]) * x[j];
      magnitude += std::fabs(double(a.dense[i * cols + j]) * x[j]);
    }
    ASSERT_NEAR(got[i], sum, product_tolerance(cols, magnitude)) << what << " row " << i;
  }
}

TEST(CsrTransfer, RoundTripsExactlyAndLaysOutTheIndexBuffer) {
  struct Case {
    std::uint64_t rows, cols;
    double density;
  };
  // The shapes include matrices with no stored entry, no rows, no columns and neither. With no
  // rows the row pointer still has its single leading 0, so the index buffer is never empty.
  const std::vector<Case> cases{{7, 9, 0.3}, {40, 33, 0.05}, {5, 5, 1.0}, {4, 6, 0.0},
                                {0, 5, 0.5}, {5, 0, 0.5},    {0, 0, 0.5}, {1, 300, 0.5}};
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    const auto a = random_sparse(c.rows, c.cols, c.density, seed++);
    const auto storage = upload_sparse(a.csr);
    // Column indices come first in the index buffer and row pointers follow, so the pointers start
    // at nnz. Three entries in three rows give columns at 0..2, pointers at 3..6 and a length of
    // 7.
    EXPECT_EQ(storage.row_ptr_start, a.csr.nnz());
    EXPECT_EQ(storage.rows, c.rows);
    EXPECT_EQ(storage.cols, c.cols);
    EXPECT_EQ(storage.values.len, a.csr.nnz());
    ASSERT_EQ(storage.indices.len, a.csr.nnz() + c.rows + 1);
    // Builds the expected buffer from the host's 64-bit indices, narrowed to u32 by the iterator
    // constructor, with the row pointers appended behind them.
    std::vector<std::uint32_t> want(a.csr.col_indices.begin(), a.csr.col_indices.end());
    want.insert(want.end(), a.csr.row_ptr.begin(), a.csr.row_ptr.end());
    EXPECT_EQ(download_indices(storage), want) << c.rows << " x " << c.cols;
    auto back = download_csr(device(), storage);
    ASSERT_TRUE(back) << text(back.error());
    EXPECT_EQ(*back, a.csr) << c.rows << " x " << c.cols;
  }
  // Stored explicit zeros, NaN and infinities come back bit for bit.
  const CsrMatrix odd{{0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()},
                      {0, 2, 1, 2},
                      {0, 2, 2, 4},
                      3,
                      3};
  auto back = download_csr(device(), upload_sparse(odd));
  ASSERT_TRUE(back) << text(back.error());
  // Compares bits because NaN is unequal to itself and -0.0 equals 0.0, so a float comparison
  // would fail on the first and miss a lost sign on the second.
  for (std::size_t i = 0; i < odd.values.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->values[i]), std::bit_cast<std::uint32_t>(odd.values[i]));
  EXPECT_EQ(back->row_ptr, odd.row_ptr);
}

TEST(CsrTransfer, IndicesBeyondU32AndRefusedParts) {
  // The matrix has 2^32 + 1 columns, so column 2^32 is in range for the host and only the
  // narrowing to u32 can refuse it.
  const CsrMatrix wide_column{{1.0f}, {kBig}, {0, 1}, 1, kBig + 1};
  auto column = upload_csr(device(), wide_column);
  ASSERT_FALSE(column);
  EXPECT_EQ(text(column.error()), "kernel dispatch failed: CSR column index 4294967296 exceeds u32 range");
  // The last pointer also disagrees with the single stored value, yet the range message is the one
  // expected.
  const CsrMatrix wide_pointer{{1.0f}, {0}, {0, kBig}, 1, 1};
  auto pointer = upload_csr(device(), wide_pointer);
  ASSERT_FALSE(pointer);
  EXPECT_EQ(text(pointer.error()), "kernel dispatch failed: CSR row pointer 4294967296 exceeds u32 range");

  // A device row pointer broken by hand: [0, 1, 2, 3] becomes [0, 3, 2, 3].
  const CsrMatrix diag{{1, 2, 3}, {0, 1, 2}, {0, 1, 2, 3}, 3, 3};
  const auto storage = upload_sparse(diag);
  // The buffer writer takes floats, so the integer 3 travels as a float with the same bits.
  const float three = std::bit_cast<float>(std::uint32_t{3});
  // The three column indices come first, so 3 + 1 addresses row_ptr[1]. Writing 3 there puts it
  // above the following 2, which is the decrease the download has to notice.
  ASSERT_TRUE(infrastructure::write_buffer_f32(device(), storage.indices, 3 + 1, std::span(&three, 1)));
  auto broken = download_csr(device(), storage);
  ASSERT_FALSE(broken);
  EXPECT_EQ(text(broken.error()),
            "accelerator allocation failed: Failed to reconstruct CPU CsrMatrix: Storage error: "
            "invalid CSR: row_ptr must be non-decreasing");
}

TEST(Spmv, RandomMatricesOfSeveralDensities) {
  struct Case {
    std::uint64_t rows, cols;
    double density;
  };
  const std::vector<Case> cases{{1, 1, 1.0}, {257, 40, 0.2}, {300, 513, 0.02}, {64, 64, 0.0}, {255, 7, 1.0}};
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    const auto a = random_sparse(c.rows, c.cols, c.density, seed++);
    // The seed advances twice per case, so the matrix and the vector never share a random
    // sequence.
    const auto x = random_values(c.cols, -1, 1, seed++);
    auto y = webgpu_spmv(device(), upload_sparse(a.csr), upload(x));
    ASSERT_TRUE(y) << text(y.error());
    expect_spmv_near(download(*y), a, c.rows, c.cols, x, fmt::format("{} x {}", c.rows, c.cols));
  }
}

TEST(Spmv, EmptyShapes) {
  // [r, 0] with an empty x: r zeros (nothing may be bound empty).
  auto zeros =
      webgpu_spmv(device(), upload_sparse(CsrMatrix{{}, {}, {0, 0, 0, 0}, 3, 0}), upload(std::vector<float>{}));
  ASSERT_TRUE(zeros) << text(zeros.error());
  EXPECT_EQ(download(*zeros), std::vector<float>(3, 0.0f));
  // No rows: an empty vector.
  auto none = webgpu_spmv(device(), upload_sparse(CsrMatrix{{}, {}, {0}, 0, 4}), upload(random_values(4, -1, 1)));
  ASSERT_TRUE(none) << text(none.error());
  EXPECT_EQ(none->len, 0u);
}

// Only the contiguous result is held against the f64 reference; the other two must equal it
// exactly. That works as long as the kernels add a row's terms in the same order with the same
// rounding, so a kernel change that reorders or fuses additions can break this test while staying
// within tolerance.
TEST(Spmm, ContiguousTransposedAndOffsetOperandsAgree) {
  const std::uint64_t rows = 37, k = 29, n = 18;
  std::uint32_t seed = 20;
  for (double density : {0.0, 0.1, 0.6}) {
    const auto a = random_sparse(rows, k, density, seed++);
    const auto storage = upload_sparse(a.csr);
    const auto bv = random_values(k * n, -1, 1, seed++);
    auto c = webgpu_spmm(device(), storage, upload(bv), *nusk::layout2_c_contiguous({k, n}));
    ASSERT_TRUE(c) << text(c.error());
    const auto got = download(*c);
    const auto want = reference_product(a.dense, bv, rows, k, n);
    expect_product_near(got, want, k, fmt::format("density {}", density));

    // The same B stored transposed ([n, k] row-major, read with strides [1, k]), and
    // stored C-contiguous after 5 leading elements.
    std::vector<float> bt(n * k);
    for (std::uint64_t i = 0; i < k; ++i)
      for (std::uint64_t j = 0; j < n; ++j) bt[j * k + i] = bv[i * n + j];
    // Element (i, j) is read at i + j · k: with k = 29, element (2, 3) sits at 2 + 87 = 89, where
    // the loop above stored it.
    auto ct = webgpu_spmm(device(), storage, upload(bt), {{k, n}, {1, std::int64_t(k)}, 0});
    ASSERT_TRUE(ct) << text(ct.error());
    EXPECT_EQ(download(*ct), got);
    // The filler 9 lies well outside the [-1, 1) range of B, so a kernel that dropped the offset
    // would give visibly different sums.
    std::vector<float> shifted(5, 9.0f);
    shifted.insert(shifted.end(), bv.begin(), bv.end());
    auto co = webgpu_spmm(device(), storage, upload(shifted), {{k, n}, {std::int64_t(n), 1}, 5});
    ASSERT_TRUE(co) << text(co.error());
    EXPECT_EQ(download(*co), got);
  }
}

TEST(Spmm, ChoosesTheContiguousKernelOnlyForRowMajorOperands) {
  struct Case {
    std::string name;
    nusk::Layout2 layout;
    // Length of the buffer behind B, offset and padding included. The first case needs 2 + 2 · 4 +
    // 3 + 1 = 14.
    std::uint64_t storage;
    // True when the contiguous kernel is expected, false for the general strided one.
    bool dense_rhs;
  };
  // An axis of length 1 is never stepped along, so its stride says nothing about contiguity; that
  // is why the strides 7 and 9 still count as row-major. An offset does not rule the contiguous
  // kernel out either.
  const std::vector<Case> cases{
      {"C-contiguous at an offset", {{3, 4}, {4, 1}, 2}, 14, true},
      {"[k, 1] with row stride 1, any column stride", {{3, 1}, {1, 7}, 0}, 3, true},
      {"[1, n] with column stride 1, any row stride", {{1, 4}, {9, 1}, 0}, 4, true},
      {"transposed", {{3, 4}, {1, 3}, 0}, 12, false},
      {"padded rows", {{3, 4}, {5, 1}, 0}, 15, false},
  };
  for (const auto& c : cases) {
    // A new device per case starts without pipelines from earlier products, so the pipelines found
    // afterwards show which kernel this call chose.
    const auto ctx = fresh_device();
    const auto a = random_sparse(5, c.layout.shape[0], 0.5, 30);
    const auto bv = random_values(c.storage, -1, 1, 31);
    auto out = webgpu_spmm(ctx, upload_sparse(a.csr, ctx), upload(bv, ctx), c.layout);
    ASSERT_TRUE(out) << c.name << ": " << text(out.error());
    EXPECT_EQ(has_pipeline(ctx, f32_key(kernel_ids::kSpmmDenseRhs, kWorkgroupSize)), c.dense_rhs) << c.name;
    // Checked as the opposite of the line above: building both pipelines would fail just as
    // picking the wrong one would.
    EXPECT_EQ(has_pipeline(ctx, f32_key(kernel_ids::kSpmm, kWorkgroupSize)), !c.dense_rhs) << c.name;
    const auto b = dense_of(bv, c.layout);
    expect_product_near(download(*out, ctx), reference_product(a.dense, b, 5, c.layout.shape[0], c.layout.shape[1]),
                        c.layout.shape[0], c.name);
  }
}

TEST(Spmm, EmptyShapes) {
  // k = 0: every row is empty, B has no elements, C is zeros.
  auto zeros = webgpu_spmm(device(), upload_sparse(CsrMatrix{{}, {}, {0, 0, 0}, 2, 0}), upload(std::vector<float>{}),
                           {{0, 3}, {3, 1}, 0});
  ASSERT_TRUE(zeros) << text(zeros.error());
  EXPECT_EQ(download(*zeros), std::vector<float>(6, 0.0f));
  // rows · n = 0: B's layout is never looked at, not even whether it fits.
  const auto a = random_sparse(4, 3, 0.5, 40);
  // The inner dimension 3 still matches A's columns. ErrorTexts shows that a mismatch there is
  // refused even when the output would be empty.
  auto none = webgpu_spmm(device(), upload_sparse(a.csr), upload(std::vector<float>{1}), {{3, 0}, {0, 1}, 99});
  ASSERT_TRUE(none) << text(none.error());
  EXPECT_EQ(none->len, 0u);
}

TEST(SparseProducts, ErrorTexts) {
  const auto& ctx = device();
  const auto a = random_sparse(3, 4, 0.5, 50);
  const auto storage = upload_sparse(a.csr);
  const auto x5 = upload(random_values(5, -1, 1));
  const auto b = upload(random_values(20, -1, 1));
  // Copies of a valid storage with a single field changed, so the altered field is the only thing
  // wrong with the matrix.
  WgpuSparseStorage far_pointers = storage;
  far_pointers.row_ptr_start = kBig;
  WgpuSparseStorage no_rows = upload_sparse(CsrMatrix{{}, {}, {0}, 0, 4});
  WgpuSparseStorage huge = storage;
  huge.rows = std::uint64_t{1} << 33;

  struct Case {
    std::string name;
    dravent_core::domain::AccelResult<WgpuBuffer> result;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"spmv length", webgpu_spmv(ctx, storage, x5), "host length 4 does not match device buffer length 5"});
  // B's 20 values do fill a 5 x 4 layout; what is refused is its 5 rows against A's 4 columns.
  cases.push_back({"spmm inner", webgpu_spmm(ctx, storage, b, {{5, 4}, {4, 1}, 0}),
                   "host length 4 does not match device buffer length 5"});
  cases.push_back({"spmm inner without rows", webgpu_spmm(ctx, no_rows, b, {{5, 4}, {4, 1}, 0}),
                   "host length 4 does not match device buffer length 5"});
  cases.push_back({"spmv pointer start", webgpu_spmv(ctx, far_pointers, upload(random_values(4, -1, 1))),
                   "kernel dispatch failed: CSR row pointer offset 4294967296 exceeds u32 range"});
  cases.push_back({"spmm pointer start", webgpu_spmm(ctx, far_pointers, b, {{4, 5}, {5, 1}, 0}),
                   "kernel dispatch failed: CSR row pointer offset 4294967296 exceeds u32 range"});
  // Zero strides map all elements of B to offset 0, so its layout fits the buffer despite 2^33
  // columns. What fails is the output size: 2^33 · 2^33 = 2^66 does not fit in 64 bits.
  cases.push_back({"spmm output size", webgpu_spmm(ctx, huge, b, {{4, std::uint64_t{1} << 33}, {0, 0}, 0}),
                   "kernel dispatch failed: spmm output size 8589934592\u00d78589934592 overflows usize"});
  // The last element would sit at 1 + 3 · 5 + 4 = 20, one past the 20 values in b.
  cases.push_back(
      {"spmm layout", webgpu_spmm(ctx, storage, b, {{4, 5}, {5, 1}, 1}), "kernel dispatch failed: layout rejected: "});
  cases.push_back({"spmm stride", webgpu_spmm(ctx, storage, b, {{4, 1}, {std::int64_t{1} << 31, 1}, 0}),
                   "kernel dispatch failed: "});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    // A message ending in a colon and a space is only a prefix; the detail after it is left open.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(text(c.result.error()).starts_with(c.message)) << c.name << ": " << text(c.result.error());
    else
      EXPECT_EQ(text(c.result.error()), c.message) << c.name;
  }
}

// Each call has exactly one foreign operand, so the error has to name the right one: first the
// sparse matrix, then the dense operand.
TEST(SparseProducts, RefuseBuffersOfAnotherDevice) {
  const auto other = fresh_device();
  const auto a = random_sparse(3, 2, 1.0, 55);
  auto spmv = webgpu_spmv(device(), upload_sparse(a.csr, other), upload(random_values(2, -1, 1)));
  ASSERT_FALSE(spmv);
  EXPECT_EQ(text(spmv.error()), "kernel dispatch failed: WGPU spmv sparse matrix buffer belongs to a different device");
  auto spmm = webgpu_spmm(device(), upload_sparse(a.csr), upload(random_values(2, -1, 1), other), {{2, 1}, {1, 1}, 0});
  ASSERT_FALSE(spmm);
  EXPECT_EQ(text(spmm.error()), "kernel dispatch failed: WGPU spmm dense operand buffer belongs to a different device");
}

TEST(PreparedSparseDispatch, HoldsItsOwnDeviceCopyAndRunsOnIt) {
  const auto ctx = fresh_device();
  const auto a = random_sparse(9, 6, 0.5, 60);
  const auto storage = upload_sparse(a.csr, ctx);
  const auto x = random_values(6, -1, 1, 61);
  const auto xb = upload(x, ctx);
  auto y = infrastructure::alloc_storage_f32(ctx, 9);
  ASSERT_TRUE(y);
  // Taken after the buffers exist, so references they may hold are already counted. The device is
  // private to this test, which keeps the count undisturbed by others.
  const long before = ctx.device.use_count();
  {
    auto prepared = prepare_spmv_dispatch(ctx, storage, xb, *y, row_segments(storage));
    ASSERT_TRUE(prepared) << text(prepared.error());
    EXPECT_EQ(prepared->device.device, ctx.device);
    EXPECT_EQ(prepared->device.uniform_pool, ctx.uniform_pool);
    // Exactly one more owner: the prepared dispatch keeps the device alive by itself and does not
    // borrow the caller's context.
    EXPECT_EQ(ctx.device.use_count(), before + 1);
    EXPECT_EQ(prepared->label, kSpmvPreparedLabel);
    EXPECT_EQ(prepared->workgroups, (infrastructure::WorkgroupGrid{1, 1, 1}));
    run_prepared_sparse_dispatch(*prepared);
  }
  // Leaving the block destroyed the prepared dispatch and must have released its reference. The
  // result is downloaded only afterwards, from y, which outlives it.
  EXPECT_EQ(ctx.device.use_count(), before);
  expect_spmv_near(download(*y, ctx), a, 9, 6, x, "prepared");
}

}  // namespace
}  // namespace dravent_wgpu::application
