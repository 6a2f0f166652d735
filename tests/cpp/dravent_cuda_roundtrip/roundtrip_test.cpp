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

// Runs the entry of `op` and reads everything it handed back; with `read` false the
// storages are left unread, so a driver failure injected for the call meets only the
// entry's own driver calls.
AccelResult<Outcome> run(const CudaDevice& dev, Op op, const F32Buffer& x, const nusk::Layout2& l, bool read = true) {
  auto get = [read](const CudaDevice& device, const F32Buffer& b) {
    if (!read) return std::vector<float>{};
    auto host = dravent_cuda::infrastructure::cuda_download_f32(device, b);
    EXPECT_TRUE(host.has_value()) << text(host.error());
    return host ? std::move(*host) : std::vector<float>{};
  };
  auto one = [&](AccelResult<F32Buffer> r) -> AccelResult<Outcome> {
    if (!r) return dravent_core::domain::fail(r.error());
    Outcome o;
    o.storages = {get(dev, *r)};
    return o;
  };
  auto with = [](auto r, auto&& shape) -> AccelResult<Outcome> {
    if (!r) return dravent_core::domain::fail(r.error());
    return shape(*r);
  };
  switch (op) {
    case Op::Eigenvalues:
      return with(eigen::cuda_eigenvalues(dev, x, l), [&](const eigen::EigenvalueBuffer& b) {
        Outcome o;
        o.storages.emplace_back();
        if (!read) return o;
        auto pairs = dravent_cuda::infrastructure::cuda_download_pairs(dev, b);
        EXPECT_TRUE(pairs.has_value());
        if (pairs)
          for (const auto& p : *pairs) o.storages[0].insert(o.storages[0].end(), {p[0], p[1]});
        return o;
      });
    case Op::SymmetricEigen:
      return with(eigen::cuda_symmetric_eigen(dev, x, l), [&](const DeviceSymmetricEigen& r) {
        Outcome o;
        o.storages = {get(dev, r.values), get(dev, r.vectors)};
        o.record = {r.eigen.eigenvalues, r.eigen.eigenvectors.data};
        o.counts = {r.n};
        return o;
      });
    case Op::Pinv: return one(svd::cuda_pinv(dev, x, l));
    case Op::Matexp: return one(cuda_matexp(dev, x, l));
    case Op::Bidiagonalize:
      return with(svd::cuda_bidiagonalize(dev, x, l), [&](const DeviceBidiagonalFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.u), get(dev, r.b), get(dev, r.v)};
        o.counts = {r.m, r.n};
        return o;
      });
    case Op::Svd:
      return with(svd::cuda_svd(dev, x, l), [&](const DeviceSvdFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.u), get(dev, r.v), get(dev, r.s)};
        o.record = {r.factors.s, r.factors.u.data, r.factors.v.data};
        o.counts = {r.m, r.n};
        return o;
      });
    case Op::SingularValues: return one(svd::cuda_singular_values(dev, x, l));
    case Op::Hessenberg:
      return with(eigen::cuda_hessenberg(dev, x, l), [&](const DeviceHessenbergFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.q), get(dev, r.h)};
        o.counts = {r.n};
        return o;
      });
    case Op::Schur:
      return with(eigen::cuda_schur(dev, x, l), [&](const DeviceSchurFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.q), get(dev, r.t)};
        o.counts = {r.n};
        return o;
      });
    case Op::ColPivQr:
      return with(cuda_col_piv_qr(dev, x, l), [&](const DeviceColPivQrFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.q), get(dev, r.r)};
        if (r.factors) o.record = {r.factors->q, r.factors->r};
        o.perms = {r.perm};
        o.counts = {r.rank, r.m, r.n};
        return o;
      });
    case Op::FullPivLu:
      return with(cuda_full_piv_lu(dev, x, l), [&](const DeviceFullPivLuFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.lu)};
        if (r.factors) o.record = {r.factors->packed};
        o.perms = {r.row_perm, r.col_perm};
        o.counts = {r.rank, r.n};
        if (r.factors) o.counts.push_back(static_cast<std::uint64_t>(std::int64_t{r.factors->sign}));
        return o;
      });
    case Op::BunchKaufman:
      return with(cuda_bunch_kaufman(dev, x, l), [&](const DeviceBunchKaufmanFactors& r) {
        Outcome o;
        o.storages = {get(dev, r.l), get(dev, r.d)};
        o.perms = {r.perm};
        o.counts = {r.n};
        return o;
      });
  }
  return dravent_core::domain::fail(dravent_core::domain::Dispatch{"unknown operation"});
}

std::string error_text(const AccelResult<Outcome>& r) { return r ? std::string("<no error>") : text(r.error()); }

const std::string kDispatch = "kernel dispatch failed: ";

class CudaRoundTrip : public OpsTest {
 protected:
  AccelResult<Outcome> call(Op op, const F32Buffer& x, const nusk::Layout2& l, bool read = true) const {
    return run(device(), op, x, l, read);
  }
};

TEST_F(CudaRoundTrip, EveryEntryUploadsTheHostAnswerBitForBitWhateverTheLayout) {
  for (Op op : kAllOps)
    for (const Matrix& m : operands_for(op)) {
      auto want = host_outcome(op, view_of(m));
      ASSERT_TRUE(want.has_value()) << op_name(op) << ": " << nusk::to_string(want.error());
      for (Placement p : kAllPlacements) {
        SCOPED_TRACE(::testing::Message() << op_name(op) << " " << m.rows << "x" << m.cols << " " << placement_name(p));
        const Placed placed = place(m, p);
        const F32Buffer x = upload(placed.storage);
        auto got = call(op, x, placed.layout);
        ASSERT_TRUE(got.has_value()) << text(got.error());
        EXPECT_TRUE(same_bits(*got, *want));
        EXPECT_TRUE(same_bits(Outcome{{download(x)}, {}, {}, {}}, Outcome{{placed.storage}, {}, {}, {}}))
            << "the operand is only read";
      }
    }
}

TEST_F(CudaRoundTrip, ShapeIsCheckedBeforeTheLayout) {
  const F32Buffer x = upload(std::vector<float>{1.0f});
  const nusk::Layout2 wide = contiguous(2, 3);
  const struct {
    Op op;
    const char* text;
  } cases[] = {
      {Op::Eigenvalues, "Eigenvalues require square matrix, got shape [2, 3]"},
      {Op::SymmetricEigen, "Symmetric eigendecomposition requires square matrix, got shape [2, 3]"},
      {Op::Matexp, "Matrix exponential requires square matrix, got shape [2, 3]"},
      {Op::Bidiagonalize, "Bidiagonalization requires m \u2265 n, got shape [2, 3]"},
      {Op::Hessenberg, "Hessenberg requires square matrix, got shape [2, 3]"},
      {Op::Schur, "Schur decomposition requires square matrix, got shape [2, 3]"},
      {Op::FullPivLu, "FullPivLU requires square matrix, got shape [2, 3]"},
      {Op::BunchKaufman, "Bunch-Kaufman requires square matrix, got shape [2, 3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call(c.op, x, wide)), kDispatch + c.text) << op_name(c.op);
}

TEST_F(CudaRoundTrip, TheLayoutMustFitTheStorage) {
  const std::vector<float> spd{4.0f, 1.0f, 0.5f, 1.0f, 3.0f, 0.25f, 0.5f, 0.25f, 2.0f};
  const F32Buffer short_by_one = upload(std::span(spd).first(8));
  const F32Buffer exact = upload(spd);
  const nusk::Layout2 huge{{1ull << 33, 1ull << 33}, {1, 1}, 0};
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    EXPECT_EQ(error_text(call(op, short_by_one, contiguous(3, 3))),
              kDispatch +
                  "layout rejected: Storage error: storage length 8 does not cover layout physical offsets 0..=8");
    EXPECT_EQ(error_text(call(op, exact, contiguous(3, 3))), "<no error>");
    EXPECT_EQ(error_text(call(op, exact, huge)),
              kDispatch + "layout rejected: Arithmetic overflow in layout calculations: layout shape product");
  }
}

TEST_F(CudaRoundTrip, HostFailuresCarryTheOperationsPrefixAndLeaveNothingAllocated) {
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    const Matrix m = with_nan(op);
    auto host = host_outcome(op, view_of(m));
    ASSERT_FALSE(host.has_value());
    const F32Buffer x = upload(m.values);
    const std::uint64_t before = device_allocations();
    EXPECT_EQ(error_text(call(op, x, contiguous(m.rows, m.cols))),
              kDispatch + failure_prefix(op) + ": " + nusk::to_string(host.error()));
    EXPECT_EQ(device_allocations(), before);
  }
  const Matrix nan = with_nan(Op::Svd);
  EXPECT_EQ(error_text(call(Op::Svd, upload(nan.values), contiguous(nan.rows, nan.cols))),
            kDispatch + "SVD decomposition failed: Storage error: SVD input contains a non-finite value");
}

TEST_F(CudaRoundTrip, EmptyOperandsWithAShortcut) {
  const F32Buffer x = upload(std::vector<float>{7.0f, 8.0f});
  const F32Buffer none = upload(std::vector<float>{});
  using L = std::vector<std::size_t>;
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
      EXPECT_TRUE(got->record.empty() || got->record == std::vector<std::vector<float>>(got->record.size()));
      for (const auto& p : got->perms) EXPECT_TRUE(p.empty());
    }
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
  EXPECT_EQ(download(tall->q), (std::vector<float>{1, 0, 0, 1}));
  auto wide = cuda_col_piv_qr(device(), x, contiguous(0, 3));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->perm, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(CudaRoundTrip, OperandsOfAnotherContextAreRefused) {
  auto other = dravent_cuda::infrastructure::acquire_cuda_device(0);
  ASSERT_TRUE(other.has_value()) << text(other.error());
  auto foreign = dravent_cuda::infrastructure::cuda_upload_f32(*other, std::vector<float>(16, 1.0f));
  auto foreign_empty = dravent_cuda::infrastructure::cuda_alloc_f32(*other, 0);
  ASSERT_TRUE(foreign.has_value() && foreign_empty.has_value());
  const F32Buffer no_context = cuda_ops_test::fake_buffer(16);
  const struct {
    Op op;
    const char* name;
  } cases[] = {
      {Op::Eigenvalues, "eigenvalues"},
      {Op::SymmetricEigen, "symmetric eigendecomposition"},
      {Op::Pinv, "pseudoinverse"},
      {Op::Matexp, "matrix exponential"},
      {Op::Bidiagonalize, "bidiagonalization"},
      {Op::Svd, "SVD"},
      {Op::SingularValues, "singular values"},
      {Op::Hessenberg, "Hessenberg"},
      {Op::Schur, "Schur"},
      {Op::ColPivQr, "ColPivQR"},
      {Op::FullPivLu, "FullPivLU"},
      {Op::BunchKaufman, "Bunch-Kaufman"},
  };
  const std::uint64_t before = device_allocations();
  for (const auto& c : cases) {
    const std::string want =
        std::string("invalid configuration: ") + c.name + " input must belong to the dispatch device";
    EXPECT_EQ(error_text(call(c.op, *foreign, contiguous(4, 4))), want);
    EXPECT_EQ(error_text(call(c.op, *foreign_empty, contiguous(0, 0))), want);
    EXPECT_EQ(error_text(call(c.op, no_context, contiguous(4, 4))), want);
  }
  EXPECT_EQ(device_allocations(), before);
}

TEST_F(CudaRoundTrip, DriverFailuresReturnTheirErrorAndReleaseEverything) {
  // Every allocation and every copy of each entry fails once in turn; each call either
  // succeeds or returns an error, and leaves no device memory behind.
  for (Op op : kAllOps) {
    const Matrix m = operands_for(op).front();
    const F32Buffer x = upload(m.values);
    for (const char* entry : {"cuMemAllocAsync", "cuMemcpyHtoD_v2", "cuMemcpyDtoH_v2"}) {
      bool succeeded = false;
      int failures = 0;
      for (int at = 1; at <= 8 && !succeeded; ++at) {
        SCOPED_TRACE(::testing::Message() << op_name(op) << " " << entry << " call " << at);
        const std::uint64_t before = device_allocations();
        standin().configure(std::string(entry) + "@" + std::to_string(at) + "=2");
        auto r = call(op, x, contiguous(m.rows, m.cols), false);
        standin().configure("");
        succeeded = r.has_value();
        failures += succeeded ? 0 : 1;
        if (!succeeded) {
          EXPECT_THAT(error_text(r), ::testing::HasSubstr(entry));
        }
        EXPECT_EQ(device_allocations(), before) << "nothing outlives the call";
      }
      EXPECT_GT(failures, 0) << op_name(op) << " calls " << entry;
      EXPECT_TRUE(succeeded) << op_name(op) << " succeeds once the failure lies past its last " << entry;
    }
  }
}

TEST_F(CudaRoundTrip, DriverFailureTexts) {
  const Matrix m = operands_for(Op::SymmetricEigen).front();
  const F32Buffer x = upload(m.values);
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
    standin().configure("");
    ASSERT_FALSE(r.has_value()) << c.settings;
    EXPECT_EQ(text(r.error()), c.text);
    EXPECT_EQ(device_allocations(), before) << "the eigenvalues uploaded first are released";
  }
}

}  // namespace
}  // namespace roundtrip_test
