// The twelve host round trips on a WebGPU device (lavapipe here): the uploaded factors
// are the host algorithm's own answer bit for bit, whatever the operand's layout; the
// shape, layout, ownership and host failures give their texts; empty operands get
// their empty results; a failing upload returns its error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../dravent_wgpu_ops/ops_fixture.hpp"
#include "dravent_wgpu/application/decomposition/eigen/roundtrip.hpp"
#include "dravent_wgpu/application/decomposition/roundtrip.hpp"
#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"
#include "dravent_wgpu/infrastructure/device_handle.hpp"
#include "host_reference.hpp"

namespace roundtrip_test {
namespace {

using namespace dravent_wgpu::application::decomposition;
using dravent_core::domain::AccelResult;
using dravent_wgpu::infrastructure::WebgpuDeviceContext;
using dravent_wgpu::infrastructure::WgpuBuffer;
using dravent_wgpu::ops_testing::device;
using dravent_wgpu::ops_testing::download;
using dravent_wgpu::ops_testing::text;
using dravent_wgpu::ops_testing::upload;

// The context is built on the first call and then shared, because a function-local static is
// initialised once. Both foreign buffers of the ownership test therefore sit on one device, and
// that device lives until the process ends.
const WebgpuDeviceContext& other_device() {
  static const WebgpuDeviceContext ctx = dravent_wgpu::ops_testing::fresh_device();
  return ctx;
}

// Reads an eigenvalue buffer, whose elements are (re, im) pairs, into plain floats: pair k lands
// at 2k and 2k + 1. A failed download records a test failure and yields an empty vector, so a
// caller must check the size before indexing.
std::vector<float> flat_pairs(const WebgpuDeviceContext& ctx, const WgpuBuffer& b) {
  auto pairs = dravent_wgpu::infrastructure::download_pairs(ctx, b);
  // EXPECT rather than ASSERT: a fatal assertion returns void, which does not compile in a
  // function that returns a value.
  EXPECT_TRUE(pairs.has_value());
  std::vector<float> flat;
  if (pairs)
    for (const auto& p : *pairs) flat.insert(flat.end(), {p[0], p[1]});
  return flat;
}

// Runs the entry of `op` and reads everything it handed back.
AccelResult<Outcome> run(const WebgpuDeviceContext& ctx, Op op, const WgpuBuffer& x, const nusk::Layout2& l) {
  // Binds `ctx`, so that results are read back through the device that ran the call; the limited
  // device further down depends on this.
  auto get = [&](const WgpuBuffer& b) { return download(b, ctx); };
  // Joins the differing result types into one: an entry's error is passed on unchanged, and a
  // success is flattened by `shape`, which receives the record and the buffer reader.
  auto read = [&](auto result, auto&& shape) -> AccelResult<Outcome> {
    if (!result) return dravent_core::domain::fail(result.error());
    return shape(*result, get);
  };
  // Adapter for the entries that return one bare buffer instead of a record.
  auto single = [](const WgpuBuffer& b, auto&& read_one) { return single_outcome(b, read_one); };
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when an operation is added.
  switch (op) {
    case Op::Eigenvalues:
      // The shared float reader is ignored here because these elements are pairs. The three empty
      // braces are the record, perms and counts, which a bare buffer does not have.
      return read(eigen::webgpu_eigenvalues(ctx, x, l),
                  [&](const WgpuBuffer& b, auto&&) { return Outcome{{flat_pairs(ctx, b)}, {}, {}, {}}; });
    case Op::SymmetricEigen:
      return read(eigen::webgpu_symmetric_eigen(ctx, x, l),
                  [](const auto& r, auto&& g) { return symmetric_eigen_outcome(r, g); });
    case Op::Pinv: return read(svd::webgpu_pinv(ctx, x, l), single);
    case Op::Matexp: return read(webgpu_matexp(ctx, x, l), single);
    case Op::Bidiagonalize:
      return read(svd::webgpu_bidiagonalize(ctx, x, l),
                  [](const auto& r, auto&& g) { return bidiagonal_outcome(r, g); });
    case Op::Svd:
      return read(svd::webgpu_svd(ctx, x, l), [](const auto& r, auto&& g) { return svd_outcome(r, g); });
    case Op::SingularValues: return read(svd::webgpu_singular_values(ctx, x, l), single);
    case Op::Hessenberg:
      return read(eigen::webgpu_hessenberg(ctx, x, l),
                  [](const auto& r, auto&& g) { return hessenberg_outcome(r, g); });
    case Op::Schur:
      return read(eigen::webgpu_schur(ctx, x, l), [](const auto& r, auto&& g) { return schur_outcome(r, g); });
    case Op::ColPivQr:
      return read(webgpu_col_piv_qr(ctx, x, l), [](const auto& r, auto&& g) { return col_piv_qr_outcome(r, g); });
    case Op::FullPivLu:
      return read(webgpu_full_piv_lu(ctx, x, l), [](const auto& r, auto&& g) { return full_piv_lu_outcome(r, g); });
    case Op::BunchKaufman:
      return read(webgpu_bunch_kaufman(ctx, x, l),
                  [](const auto& r, auto&& g) { return bunch_kaufman_outcome(r, g); });
  }
  // Reached only by a value outside the enumerators; it keeps every path returning a result.
  return dravent_core::domain::fail(dravent_core::domain::Dispatch{"unknown operation"});
}

// The Runner that the shared checks call. It uploads the storage exactly as given, so the buffer
// length the layout is checked against is that of the vector.
Call run_uploaded(Op op, const std::vector<float>& storage, const nusk::Layout2& layout) {
  const WgpuBuffer x = upload(storage);
  Call call{run(device(), op, x, layout), {}};
  // The operand is read after the entry has returned, whether it succeeded or failed, so a write
  // into the input buffer would show up here.
  call.operand_after = download(x);
  return call;
}

TEST(RoundTrip, EveryEntryUploadsTheHostAnswerBitForBitWhateverTheLayout) {
  expect_host_answers_in_every_layout(run_uploaded);
}

TEST(RoundTrip, TheLayoutMustFitTheStorage) { expect_layout_checks(run_uploaded); }

TEST(RoundTrip, HostFailuresCarryTheOperationsPrefix) { expect_host_failures_wrapped(run_uploaded); }

// The 2 × 3 view over one stored element breaks the layout rule as well, so the text shows which
// check came first. Pinv, Svd, SingularValues and ColPivQr are not listed: other tests here pass
// them rectangular shapes and expect no shape error. Bidiagonalize is listed because 2 rows are
// fewer than 3 columns.
TEST(RoundTrip, ShapeIsCheckedBeforeTheLayout) {
  const std::string square = "Decomposition requires a square matrix, got shape [2, 3]";
  const ShapeCase cases[] = {
      {Op::Eigenvalues, square},
      {Op::SymmetricEigen, square},
      {Op::Hessenberg, square},
      {Op::Schur, square},
      {Op::FullPivLu, square},
      {Op::BunchKaufman, square},
      {Op::Matexp, "Matrix exponential requires square matrix, got shape [2, 3]"},
      {Op::Bidiagonalize, "Bidiagonalization requires m \u2265 n, got shape [2, 3]"},
  };
  expect_shape_checked_first(run_uploaded, cases);
}

TEST(RoundTrip, EigenvaluesAreUnsortedPairsOfTheHostOrder) {
  // The general operand's eigenvalues are complex: the imaginary parts arrive in place.
  const Matrix m = operands_for(Op::Eigenvalues).front();
  const WgpuBuffer x = upload(m.values);
  auto values = eigen::webgpu_eigenvalues(device(), x, contiguous(4, 4));
  ASSERT_TRUE(values.has_value()) << text(values.error());
  // `len` counts pairs, not floats: four eigenvalues here, eight floats once flattened.
  EXPECT_EQ(values->len, 4u);
  const std::vector<float> flat = flat_pairs(device(), *values);
  // Fatal, because the loop below indexes up to flat[7].
  ASSERT_EQ(flat.size(), 8u);
  // Two conjugate pairs, each with its positive imaginary part first.
  for (int j = 0; j < 4; j += 2) {
    // `j` is an eigenvalue index that steps over whole conjugate pairs. For j = 2 the first value
    // is flat[4], flat[5] and its partner flat[6], flat[7]. The comparisons are exact, so the
    // partner must repeat the real part and negate the imaginary part without rounding.
    EXPECT_GT(flat[2 * j + 1], 0.0f) << j;
    EXPECT_EQ(flat[2 * j + 2], flat[2 * j]) << j;
    EXPECT_EQ(flat[2 * j + 3], -flat[2 * j + 1]) << j;
  }
}

TEST(RoundTrip, EmptyOperands) {
  // A storage with values: an empty view reads none of them.
  const WgpuBuffer x = upload(std::vector<float>{7.0f, 8.0f});
  // A buffer with no elements at all, so the empty results cannot depend on the storage holding
  // something.
  const WgpuBuffer none = upload(std::vector<float>{});
  // Float counts of the storages in upload order, to compare with the `storages` column below.
  auto lengths = [](const Outcome& o) {
    std::vector<std::size_t> v;
    for (const auto& s : o.storages) v.push_back(s.size());
    return v;
  };
  using L = std::vector<std::size_t>;
  // The counts follow the field order of the outcome helpers: Svd keeps the m and n it was given
  // even though its factors are empty, and ColPivQr lists rank, m, n. FullPivLu has two counts
  // rather than three, since the sign is appended only when the host factors are present.
  const struct {
    Op op;
    std::uint64_t rows, cols;
    L storages;
    std::vector<std::uint64_t> counts;
  } cases[] = {
      {Op::Eigenvalues, 0, 0, {0}, {}},
      {Op::SymmetricEigen, 0, 0, {0, 0}, {0}},
      {Op::Pinv, 3, 0, {0}, {}},
      {Op::Pinv, 0, 4, {0}, {}},
      {Op::Matexp, 0, 0, {0}, {}},
      {Op::Bidiagonalize, 0, 0, {0, 0, 0}, {0, 0}},
      {Op::Svd, 0, 5, {0, 0, 0}, {0, 5}},
      {Op::Svd, 4, 0, {0, 0, 0}, {4, 0}},
      {Op::SingularValues, 0, 4, {0}, {}},
      {Op::Hessenberg, 0, 0, {0, 0}, {0}},
      {Op::Schur, 0, 0, {0, 0}, {0}},
      {Op::ColPivQr, 0, 0, {0, 0}, {0, 0, 0}},
      {Op::FullPivLu, 0, 0, {0}, {0, 0}},
      {Op::BunchKaufman, 0, 0, {0, 0}, {0}},
  };
  for (const WgpuBuffer* storage : {&x, &none})
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << op_name(c.op) << " " << c.rows << "x" << c.cols << " over "
                                        << storage->len);
      auto got = run(device(), c.op, *storage, nusk::Layout2{{c.rows, c.cols}, {static_cast<std::int64_t>(c.cols), 1}, 0});
      ASSERT_TRUE(got.has_value()) << text(got.error());
      EXPECT_EQ(lengths(*got), c.storages);
      EXPECT_EQ(got->counts, c.counts);
      // Accepts either no host record or one whose vectors are all empty: the right-hand side is
      // built with as many empty vectors as the record has entries.
      EXPECT_TRUE(got->record.empty() || got->record == std::vector<std::vector<float>>(got->record.size()));
      for (const auto& p : got->perms) EXPECT_TRUE(p.empty());
    }

  // The host records of the shortcuts: empty vectors and [0, 0] arrays.
  auto eig = eigen::webgpu_symmetric_eigen(device(), x, contiguous(0, 0));
  ASSERT_TRUE(eig.has_value());
  EXPECT_TRUE(eig->eigen.eigenvalues.empty());
  EXPECT_EQ(eig->eigen.eigenvectors.layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  // The host factors are [0, 0] arrays even for a 4 × 0 operand, while the record's own m and n
  // stay 4 and 0.
  auto s = svd::webgpu_svd(device(), x, contiguous(4, 0));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->factors.u.layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(s->factors.v.layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  // On a 0 × 0 operand the optional host factors stay unset, unlike the 4 × 0 QR in the next test,
  // where they are present.
  EXPECT_FALSE(webgpu_col_piv_qr(device(), x, contiguous(0, 0))->factors.has_value());
  EXPECT_FALSE(webgpu_full_piv_lu(device(), x, contiguous(0, 0))->factors.has_value());
}

// With just one side zero these entries skip the shortcut: the orthogonal factor of the non-empty
// side is a full identity matrix, which an empty result would lose.
TEST(RoundTrip, EmptySidesThatStillRunTheHost) {
  const WgpuBuffer x = upload(std::vector<float>{7.0f});
  const std::vector<float> i3{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<float> i4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  // 4 × 0: Q is the 4 × 4 identity, R has four rows of no columns and so no elements, and there
  // are no columns to permute.
  auto qr_tall = webgpu_col_piv_qr(device(), x, contiguous(4, 0));
  ASSERT_TRUE(qr_tall.has_value()) << text(qr_tall.error());
  EXPECT_EQ(download(qr_tall->q), i4);
  EXPECT_EQ(qr_tall->r.len, 0u);
  EXPECT_TRUE(qr_tall->perm.empty());
  EXPECT_TRUE(qr_tall->factors.has_value());
  EXPECT_EQ(qr_tall->rank, 0u);

  // 0 × 3: both factors have no elements, but the three columns still get a permutation, the
  // identity 0, 1, 2.
  auto qr_wide = webgpu_col_piv_qr(device(), x, contiguous(0, 3));
  ASSERT_TRUE(qr_wide.has_value()) << text(qr_wide.error());
  EXPECT_EQ(qr_wide->q.len, 0u);
  EXPECT_EQ(qr_wide->r.len, 0u);
  EXPECT_EQ(qr_wide->perm, (std::vector<std::uint64_t>{0, 1, 2}));

  // 3 × 0 satisfies m ≥ n, so the shape is accepted and U is the 3 × 3 identity.
  auto bidiag = svd::webgpu_bidiagonalize(device(), x, contiguous(3, 0));
  ASSERT_TRUE(bidiag.has_value()) << text(bidiag.error());
  EXPECT_EQ(download(bidiag->u), i3);
  EXPECT_EQ(bidiag->b.len, 0u);
  EXPECT_EQ(bidiag->v.len, 0u);
  EXPECT_EQ(bidiag->m, 3u);
  EXPECT_EQ(bidiag->n, 0u);
}

// Sixteen floats fill the 4 × 4 view exactly, so the owner is the only thing wrong with the first
// operand. The empty one must be refused with the same text, which means ownership is checked
// before the shortcut for empty operands.
TEST(RoundTrip, OperandsOfAnotherDeviceAreRefused) {
  const WgpuBuffer foreign = dravent_wgpu::ops_testing::upload(std::vector<float>(16, 1.0f), other_device());
  const WgpuBuffer foreign_empty = dravent_wgpu::ops_testing::upload(std::vector<float>{}, other_device());
  for (Op op : kAllOps) {
    const std::string want = kDispatch + "WGPU " + operand_noun(op) + " input buffer belongs to a different device";
    EXPECT_EQ(error_text(run(device(), op, foreign, contiguous(4, 4))), want);
    EXPECT_EQ(error_text(run(device(), op, foreign_empty, contiguous(0, 0))), want);
  }
}

TEST(RoundTrip, AFailedUploadReturnsItsErrorAndTheDeviceStaysUsable) {
  // A device whose buffers may hold 32 bytes: the first factor of each call fits and a
  // later one does not. A stride-0 view of one element stands for the whole operand.
  WGPULimits limits = dravent_wgpu::infrastructure::python_device_limits();
  // 32 bytes hold eight floats.
  limits.maxBufferSize = 32;
  limits.maxStorageBufferBindingSize = 32;
  auto small = dravent_wgpu::infrastructure::acquire_adapter("dravent-test", {}, limits);
  ASSERT_TRUE(small.has_value()) << text(small.error());
  // With both strides 0 each index maps to element 0, so this 4-byte buffer can stand for a 4 × 4
  // operand that would need 64 bytes and could not be uploaded here itself.
  const WgpuBuffer one = dravent_wgpu::ops_testing::upload(std::vector<float>{0.5f}, *small);
  const struct {
    Op op;
    std::uint64_t rows, cols;
    std::uint64_t bytes;  // the factor that does not fit
  } cases[] = {
      {Op::SymmetricEigen, 4, 4, 64},  // values 16 bytes, vectors 64
      {Op::ColPivQr, 2, 9, 72},        // Q 16 bytes, R 72
      {Op::Svd, 1, 9, 36},             // U 4 bytes, V 36
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(op_name(c.op));
    // The allocation error arrives with its own text, without the dispatch prefix or the
    // operation's host-failure prefix.
    EXPECT_EQ(error_text(run(*small, c.op, one, nusk::Layout2{{c.rows, c.cols}, {0, 0}, 0})),
              "accelerator allocation failed: WGPU storage requires " + std::to_string(c.bytes) +
                  " padded bytes; enabled max_buffer_size=32");
  }
  // Same device after three failed calls. A 2 × 2 operand needs 8 bytes for the values and 16 for
  // the vectors, both under the limit; storages[1] is the vectors.
  auto fits = run(*small, Op::SymmetricEigen, one, nusk::Layout2{{2, 2}, {0, 0}, 0});
  ASSERT_TRUE(fits.has_value()) << text(fits.error());
  EXPECT_EQ(fits->storages[1].size(), 4u);
}

}  // namespace
}  // namespace roundtrip_test
