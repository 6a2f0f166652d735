// The twelve host round trips on a CUDA device (the stand-in driver): the uploaded
// factors are the host algorithm's own answer bit for bit, whatever the operand's
// layout; the shape, layout, ownership and host failures give their texts; empty
// operands get their results; and a driver failure at any allocation or copy returns
// its error with every buffer of the call released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../dravent_cuda_ops/ops_fixture.hpp"
#include "../dravent_wgpu_roundtrip/host_reference.hpp"
#include "dravent_cuda/application/decomposition/eigen/roundtrip.hpp"
#include "dravent_cuda/application/decomposition/roundtrip.hpp"
#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"

namespace roundtrip_test {
namespace {

using namespace dravent_cuda::application::decomposition;
using cuda_ops_test::device_allocations;
using cuda_ops_test::OpsTest;
using dravent_core::domain::AccelResult;
using dravent_cuda::application::F32Buffer;
using dravent_cuda::infrastructure::CudaDevice;

std::string text(const dravent_core::domain::AcceleratorError& e) { return dravent_core::domain::to_string(e); }

// Runs the entry of `op` and reads everything it handed back; with `read_back` false
// the storages are left unread, so a driver failure injected for the call meets only
// the entry's own driver calls.
AccelResult<Outcome> run(const CudaDevice& dev, Op op, const F32Buffer& x, const nusk::Layout2& l,
                         bool read_back = true) {
  // Hands the shape helpers a host copy of a storage. An unread or failed download gives an empty
  // vector, so the helpers still get one storage per buffer.
  auto get = [&](const F32Buffer& b) {
    if (!read_back) return std::vector<float>{};
    auto host = dravent_cuda::infrastructure::cuda_download_f32(dev, b);
    // gtest evaluates the streamed text only when the expectation fails, so error() is not called
    // on a successful download.
    EXPECT_TRUE(host.has_value()) << text(host.error());
    return host ? std::vector<float>(host->begin(), host->end()) : std::vector<float>{};
  };
  // Passes an entry's error through unchanged, or lets `shape` turn its result into an Outcome.
  // The result is taken by value, so its device buffers last while they are read and are gone when
  // `run` returns; the allocation checks below depend on that.
  auto read = [&](auto result, auto&& shape) -> AccelResult<Outcome> {
    if (!result) return dravent_core::domain::fail(result.error());
    return shape(*result, get);
  };
  auto single = [](const F32Buffer& b, auto&& read_one) { return single_outcome(b, read_one); };
  switch (op) {
    case Op::Eigenvalues:
      // Eigenvalues arrive as a buffer of pairs, which `get` cannot read, so this case ignores its
      // second argument and downloads the pairs itself.
      return read(eigen::cuda_eigenvalues(dev, x, l), [&](const eigen::EigenvalueBuffer& b, auto&&) {
        // Starts with one empty storage, so storages[0] exists for the insert below and an unread
        // result still counts as one storage.
        Outcome o{{{}}, {}, {}, {}};
        if (!read_back) return o;
        auto pairs = dravent_cuda::infrastructure::cuda_download_pairs(dev, b);
        EXPECT_TRUE(pairs.has_value());
        if (pairs)
          for (const auto& p : *pairs) o.storages[0].insert(o.storages[0].end(), {p[0], p[1]});
        // The pairs are laid flat in order: (1, 2), (3, 4) becomes 1, 2, 3, 4.
        return o;
      });
    case Op::SymmetricEigen:
      return read(eigen::cuda_symmetric_eigen(dev, x, l),
                  [](const auto& r, auto&& g) { return symmetric_eigen_outcome(r, g); });
    case Op::Pinv: return read(svd::cuda_pinv(dev, x, l), single);
    case Op::Matexp: return read(cuda_matexp(dev, x, l), single);
    case Op::Bidiagonalize:
      return read(svd::cuda_bidiagonalize(dev, x, l), [](const auto& r, auto&& g) { return bidiagonal_outcome(r, g); });
    case Op::Svd: return read(svd::cuda_svd(dev, x, l), [](const auto& r, auto&& g) { return svd_outcome(r, g); });
    case Op::SingularValues: return read(svd::cuda_singular_values(dev, x, l), single);
    case Op::Hessenberg:
      return read(eigen::cuda_hessenberg(dev, x, l), [](const auto& r, auto&& g) { return hessenberg_outcome(r, g); });
    case Op::Schur:
      return read(eigen::cuda_schur(dev, x, l), [](const auto& r, auto&& g) { return schur_outcome(r, g); });
    case Op::ColPivQr:
      return read(cuda_col_piv_qr(dev, x, l), [](const auto& r, auto&& g) { return col_piv_qr_outcome(r, g); });
    case Op::FullPivLu:
      return read(cuda_full_piv_lu(dev, x, l), [](const auto& r, auto&& g) { return full_piv_lu_outcome(r, g); });
    case Op::BunchKaufman:
      return read(cuda_bunch_kaufman(dev, x, l),
                  [](const auto& r, auto&& g) { return bunch_kaufman_outcome(r, g); });
  }
  // Each case above returns, so only an Op value that the switch does not list gets here.
  return dravent_core::domain::fail(dravent_core::domain::Dispatch{"unknown operation"});
}

class CudaRoundTrip : public OpsTest {
 protected:
  AccelResult<Outcome> call(Op op, const F32Buffer& x, const nusk::Layout2& l, bool read = true) const {
    return run(device(), op, x, l, read);
  }
  // Also checks that a call leaves the driver's allocations where it found them.
  Runner runner() const {
    // The lambda holds the fixture's `this`, so it must not outlive the test that asked for it.
    return [this](Op op, const std::vector<float>& storage, const nusk::Layout2& layout) {
      const F32Buffer x = upload(storage);
      // Counted after the operand's upload, so the operand is in both counts and only memory kept
      // by the call itself can make them differ.
      const std::uint64_t before = device_allocations();
      Call c{call(op, x, layout), {}};
      EXPECT_EQ(device_allocations(), before) << op_name(op);
      // Read back after the call, so that an entry writing to its own input would show here.
      c.operand_after = download(x);
      return c;
    };
  }
};

// The shared checks reach the device only through the Runner, which takes and returns host values;
// that keeps them free of CUDA types.
TEST_F(CudaRoundTrip, EveryEntryUploadsTheHostAnswerBitForBitWhateverTheLayout) {
  expect_host_answers_in_every_layout(runner());
}

TEST_F(CudaRoundTrip, TheLayoutMustFitTheStorage) { expect_layout_checks(runner()); }

TEST_F(CudaRoundTrip, HostFailuresCarryTheOperationsPrefix) { expect_host_failures_wrapped(runner()); }

TEST_F(CudaRoundTrip, ShapeIsCheckedBeforeTheLayout) {
  // A 2 × 3 operand breaks the shape rule of each entry listed. Pinv, Svd, SingularValues and
  // ColPivQr have no row here: the empty-operand tests below give them non-square shapes and
  // expect success.
  const ShapeCase cases[] = {
      {Op::Eigenvalues, "Eigenvalues require square matrix, got shape [2, 3]"},
      {Op::SymmetricEigen, "Symmetric eigendecomposition requires square matrix, got shape [2, 3]"},
      {Op::Matexp, "Matrix exponential requires square matrix, got shape [2, 3]"},
      {Op::Bidiagonalize, "Bidiagonalization requires m \u2265 n, got shape [2, 3]"},
      {Op::Hessenberg, "Hessenberg requires square matrix, got shape [2, 3]"},
      {Op::Schur, "Schur decomposition requires square matrix, got shape [2, 3]"},
      {Op::FullPivLu, "FullPivLU requires square matrix, got shape [2, 3]"},
      {Op::BunchKaufman, "Bunch-Kaufman requires square matrix, got shape [2, 3]"},
  };
  expect_shape_checked_first(runner(), cases);
}

TEST_F(CudaRoundTrip, EmptyOperandsWithAShortcut) {
  const F32Buffer x = upload(std::vector<float>{7.0f, 8.0f});
  // The cases run over a storage of two values and over one of none: an empty shape reads no
  // element, so the answer may not depend on what lies behind it.
  const F32Buffer none = upload(std::vector<float>{});
  using L = std::vector<std::size_t>;
  // `storages` lists the expected length of each result storage and `counts` the sizes reported
  // beside them. Svd of 0 × 5 returns three empty storages yet still reports {0, 5}, so the
  // operand's shape is not lost.
  const struct {
    Op op;
    std::uint64_t rows, cols;
    L storages;
    std::vector<std::uint64_t> counts;
  } cases[] = {
      {Op::Eigenvalues, 0, 0, {0}, {}},
      {Op::Pinv, 3, 0, {0}, {}},
      {Op::Pinv, 0, 4, {0}, {}},
      {Op::Matexp, 0, 0, {0}, {}},
      {Op::Svd, 0, 5, {0, 0, 0}, {0, 5}},
      {Op::Svd, 4, 0, {0, 0, 0}, {4, 0}},
      {Op::SingularValues, 0, 4, {0}, {}},
      {Op::Schur, 0, 0, {0, 0}, {0}},
      {Op::BunchKaufman, 0, 0, {0, 0}, {0}},
  };
  for (const F32Buffer* storage : {&x, &none})
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << op_name(c.op) << " " << c.rows << "x" << c.cols << " over "
                                        << storage->len);
      auto got = call(c.op, *storage, contiguous(c.rows, c.cols));
      ASSERT_TRUE(got.has_value()) << text(got.error());
      L lengths;
      for (const auto& s : got->storages) lengths.push_back(s.size());
      EXPECT_EQ(lengths, c.storages);
      EXPECT_EQ(got->counts, c.counts);
      // Either there is no record at all or each of its parts is empty; the right-hand side is
      // built as that many empty vectors.
      EXPECT_TRUE(got->record.empty() || got->record == std::vector<std::vector<float>>(got->record.size()));
      for (const auto& p : got->perms) EXPECT_TRUE(p.empty());
    }
  // The lengths above cannot tell 4 × 0 from 0 × 0, as both hold no values. The factor shapes are
  // therefore checked directly: U is 0 × 0 even though the operand has 4 rows.
  auto s = svd::cuda_svd(device(), x, contiguous(4, 0));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->factors.u.layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(s->factors.v.layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
}

TEST_F(CudaRoundTrip, EmptyOperandsWithoutAShortcutRunTheHost) {
  // These give what the host algorithm gives for the empty view, records included.
  const F32Buffer x = upload(std::vector<float>{7.0f});
  const struct {
    Op op;
    std::uint64_t rows, cols;
  } cases[] = {
      {Op::SymmetricEigen, 0, 0}, {Op::Bidiagonalize, 0, 0}, {Op::Bidiagonalize, 3, 0}, {Op::Hessenberg, 0, 0},
      {Op::ColPivQr, 0, 0},       {Op::ColPivQr, 4, 0},      {Op::ColPivQr, 0, 3},      {Op::FullPivLu, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << op_name(c.op) << " " << c.rows << "x" << c.cols);
    // Carries the shape without values, so the host reference sees the same empty view as the
    // device entry, which gets a one-value storage.
    const Matrix empty{c.rows, c.cols, {}};
    auto want = host_outcome(c.op, view_of(empty));
    ASSERT_TRUE(want.has_value()) << nusk::to_string(want.error());
    auto got = call(c.op, x, contiguous(c.rows, c.cols));
    ASSERT_TRUE(got.has_value()) << text(got.error());
    EXPECT_TRUE(same_bits(*got, *want));
  }
  // Spelled out: an m × 0 column-pivoted QR is Q = I with nothing else; 0 × n keeps
  // the identity permutation.
  auto tall = cuda_col_piv_qr(device(), x, contiguous(2, 0));
  ASSERT_TRUE(tall.has_value());
  // For 2 × 0 the expected Q is the 2 × 2 identity, row by row.
  EXPECT_EQ(download(tall->q), (std::vector<float>{1, 0, 0, 1}));
  auto wide = cuda_col_piv_qr(device(), x, contiguous(0, 3));
  ASSERT_TRUE(wide.has_value());
  // One entry per column, in the original order, because there are no rows to pivot on.
  EXPECT_EQ(wide->perm, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(CudaRoundTrip, OperandsOfAnotherContextAreRefused) {
  // A device acquired separately from the fixture's; buffers made on it must be refused by
  // device().
  auto other = dravent_cuda::infrastructure::acquire_cuda_device(0);
  ASSERT_TRUE(other.has_value()) << text(other.error());
  auto foreign = dravent_cuda::infrastructure::cuda_upload_f32(*other, std::vector<float>(16, 1.0f));
  auto foreign_empty = dravent_cuda::infrastructure::cuda_alloc_f32(*other, 0);
  ASSERT_TRUE(foreign.has_value() && foreign_empty.has_value());
  const F32Buffer no_context = cuda_ops_test::fake_buffer(16);
  // Taken after the foreign buffers exist, so the comparison at the end sees only what the refused
  // calls allocate.
  const std::uint64_t before = device_allocations();
  for (Op op : kAllOps) {
    const std::string want =
        std::string("invalid configuration: ") + operand_noun(op) + " input must belong to the dispatch device";
    // A 4 × 4 shape over 16 values is valid for each entry, which leaves ownership as the only
    // reason to refuse.
    EXPECT_EQ(error_text(call(op, *foreign, contiguous(4, 4))), want);
    // The empty operand shows that ownership is checked before any shortcut for empty shapes;
    // otherwise this call would succeed.
    EXPECT_EQ(error_text(call(op, *foreign_empty, contiguous(0, 0))), want);
    EXPECT_EQ(error_text(call(op, no_context, contiguous(4, 4))), want);
  }
  EXPECT_EQ(device_allocations(), before);
}

TEST_F(CudaRoundTrip, DriverFailuresReturnTheirErrorAndReleaseEverything) {
  // Every allocation and every copy of each entry fails once in turn; each call either
  // succeeds or returns an error, and leaves no device memory behind.
  for (Op op : kAllOps) {
    const Matrix m = operands_for(op).front();
    // Uploaded before a failure is configured, so the operand's own allocation and copy are not
    // the ones that fail.
    const F32Buffer x = upload(m.values);
    for (const char* entry : {"cuMemAllocAsync", "cuMemcpyHtoD_v2", "cuMemcpyDtoH_v2"}) {
      bool succeeded = false;
      int failures = 0;
      // The failing call moves one further each round until the entry no longer reaches it. An
      // entry with three allocations fails at 1, 2 and 3 and succeeds at 4, so `failures` ends at
      // 3. The limit of 8 leaves room for seven calls of one kind; an entry making more would fail
      // the `succeeded` check below.
      for (int at = 1; at <= 8 && !succeeded; ++at) {
        SCOPED_TRACE(::testing::Message() << op_name(op) << " " << entry << " call " << at);
        const std::uint64_t before = device_allocations();
        // Builds a setting such as "cuMemAllocAsync@3=2": the third call of that function returns
        // 2.
        standin().configure(std::string(entry) + "@" + std::to_string(at) + "=2");
        // Reading back is off because the test's own downloads would otherwise meet the injected
        // failure and be taken for the entry's.
        auto r = call(op, x, contiguous(m.rows, m.cols), false);
        // Reset before anything is checked, so the failure cannot leak into later driver calls.
        standin().configure("");
        succeeded = r.has_value();
        failures += succeeded ? 0 : 1;
        if (!succeeded) {
          EXPECT_THAT(error_text(r), ::testing::HasSubstr(entry));
        }
        // Holds for the successful round as well: `r` carries host data only, and the entry's
        // buffers were released inside `run`.
        EXPECT_EQ(device_allocations(), before) << "nothing outlives the call";
      }
      // Without this, an entry that never calls the function would pass by succeeding in the first
      // round.
      EXPECT_GT(failures, 0) << op_name(op) << " calls " << entry;
      EXPECT_TRUE(succeeded) << op_name(op) << " succeeds once the failure lies past its last " << entry;
    }
  }
}

TEST_F(CudaRoundTrip, DriverFailureTexts) {
  const Matrix m = operands_for(Op::SymmetricEigen).front();
  const F32Buffer x = upload(m.values);
  // The operand is 4 × 4, so its download is 16 * 4 = 64 bytes. The second allocation and second
  // upload are also 64 bytes, the size of the 4 × 4 eigenvectors; four eigenvalues would take 16.
  // The texts thus show which buffer failed, and both of those failures come when the eigenvalues
  // already have device memory.
  const struct {
    const char* settings;
    const char* text;
  } cases[] = {
      {"cuMemcpyDtoH_v2@1=2", "device transfer failed: download cuMemcpyDtoH_v2(64 bytes) -> 2"},
      {"cuMemAllocAsync@2=2", "accelerator allocation failed: the CUDA driver cuMemAllocAsync(64 bytes) -> 2"},
      {"cuMemcpyHtoD_v2@2=2", "device transfer failed: upload cuMemcpyHtoD_v2(64 bytes) -> 2"},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = device_allocations();
    standin().configure(c.settings);
    auto r = eigen::cuda_symmetric_eigen(device(), x, contiguous(4, 4));
    // Reset ahead of the ASSERT, which leaves the test on failure and would otherwise keep the
    // setting active.
    standin().configure("");
    ASSERT_FALSE(r.has_value()) << c.settings;
    EXPECT_EQ(text(r.error()), c.text);
    EXPECT_EQ(device_allocations(), before) << "the eigenvalues uploaded first are released";
  }
}

}  // namespace
}  // namespace roundtrip_test
