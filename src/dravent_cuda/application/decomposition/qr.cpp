/*
 * Factors a device matrix with at least as many rows as columns into Householder form and builds
 * the square Q from it as a separate, later step. The factorisation runs on a copy of the operand
 * and returns R on the device beside the packed reflectors, heads and betas on the host. Q
 * formation takes that record, starts from an identity matrix on the device and applies the stored
 * reflectors to it in place. The record must be used with a device of the same context.
 */
#include "dravent_cuda/application/decomposition/qr.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/qr.hpp"
#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_cuda/application/decomposition/backend.hpp"
#include "dravent_cuda/application/decomposition/host_frame.hpp"
#include "dravent_cuda/application/decomposition/operand.hpp"
#include "dravent_cuda/infrastructure/pinned.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;
namespace linalg = nusk_ops::application::linalg;
namespace round_trip = dravent_core::domain::decomposition::round_trip;

namespace {

constexpr round_trip::Operation kQrOperation{"QR", "", "QR decomposition failed"};

template <std::size_t N>
void assign_values(linalg::SmallVec<float, N>& out, std::span<const float> values) {
  out.assign(values.size(), 0.0f);
  std::copy(values.begin(), values.end(), out.begin());
}

}  // namespace

AccelResult<DeviceQrFactors> cuda_qr(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  const auto [m, n] = layout.shape;
  if (m < n) return fail(Dispatch{fmt::format("QR requires m \u2265 n, got shape [{0}, {1}]", m, n)});
  // Runs before the density check and the size arithmetic, because the product m * n further down
  // relies on the layout having been shown to fit its storage.
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r)
    return fail(layout_rejected_error(std::move(r.error())));
  if (auto r = dravent_core::domain::decomposition::require_dense_operand("QR", layout); !r)
    return fail(std::move(r.error()));
  // Q (m × m) and R must fit the device before any work: the allocation of a Q past the
  // device's memory would only fail after the factorisation, with the driver's code.
  if (auto r = round_trip::check_factors<CudaRoundTripPolicy>(device, kQrOperation, {{m, m}, {m, n}}); !r)
    return fail(std::move(r.error()));
  // With no columns there are no reflectors and R is empty, so the backend is not entered. m is
  // still recorded: a 5 × 0 operand later yields the 5 × 5 identity as its Q.
  if (n == 0) {
    auto empty = infrastructure::cuda_alloc_zeroed(device, 0);
    if (!empty) return fail(std::move(empty.error()));
    linalg::factor::HouseholderQr qr;
    qr.m = m;
    return DeviceQrFactors{std::move(qr), std::move(*empty), m, 0};
  }
  // m ≥ n > 0 and the layout fits its storage, so m·n does not overflow.
  auto copy = infrastructure::clone_matrix_buffer(device, operand, m * n);
  if (!copy) return fail(std::move(copy.error()));
  // The block width is 10 for n = 10 and 32 for n = 100. The copy is moved in and comes back as
  // run->matrix, which becomes R.
  auto run = blocked::blocked_qr<CudaBlockedBackend>(device, std::move(*copy), m, n, std::min(n, kQrBlock));
  if (!run) return fail(std::move(run.error()));
  linalg::factor::HouseholderQr qr;
  qr.packed = std::move(run->packed);
  assign_values(qr.heads, run->heads);
  assign_values(qr.betas, run->betas);
  qr.m = m;
  qr.n = n;
  return DeviceQrFactors{std::move(qr), std::move(run->matrix), m, n};
}

AccelResult<F32Buffer> cuda_fill_identity(const CudaDevice& device, std::uint64_t m, std::uint64_t count) {
  // Bounding m first keeps m * m within 64 bits, so the comparison with count cannot pass on a
  // wrapped product. It also makes the cast of m to 32 bits below lossless.
  DRAVENT_INVARIANT(m <= 0xffffffffull && count == m * m);
  auto q = infrastructure::cuda_alloc_f32(device, count);
  // Hands back an allocation error or an empty buffer as it is; a 0 × 0 matrix needs no launch.
  if (!q || count == 0) return q;
  auto kernel = get_or_compile_decomposition_identity_kernel(device, KernelKey::matrix_identity(),
                                                             "matrix_identity_kernel");
  if (!kernel) return fail(std::move(kernel.error()));
  if (auto r = launch(device, **kernel, tile_config(m, m), q->ptr, static_cast<std::uint32_t>(m), 0.0f, 1.0f); !r)
    return fail(std::move(r.error()));
  return q;
}

AccelResult<F32Buffer> cuda_qr_accumulate_q(const DeviceQrFactors& factors, const CudaDevice& device) {
  if (!belongs_to(factors.r, device))
    return fail(InvalidConfiguration{"QR decomposition must belong to the dispatch device"});
  const std::uint64_t m = factors.m;
  const std::uint64_t n = factors.n;
  std::uint64_t count = 0;
  // For m = 4294967296 the product is 2^64 and is refused here as an error. Together with the
  // 32-bit check below, this establishes what the invariant in cuda_fill_identity demands.
  if (__builtin_mul_overflow(m, m, &count))
    return fail(InvalidConfiguration{fmt::format("QR Q dimension {0} overflows an element count", m)});
  auto m32 = check_u32_argument(m, "QR Q row count");
  if (!m32) return fail(std::move(m32.error()));
  auto n32 = check_u32_argument(n, "QR Q column count");
  if (!n32) return fail(std::move(n32.error()));
  const std::uint64_t reflectors = std::min(m, n);

  auto q = cuda_fill_identity(device, m, count);
  // Without reflectors Q is the identity itself, so the buffer is already the result.
  if (!q || reflectors == 0) return q;
  const linalg::factor::HouseholderQr& qr = factors.qr;
  DRAVENT_INVARIANT(qr.packed.size() == m * n && qr.heads.size() >= reflectors && qr.betas.size() >= reflectors);
  if (auto r = blocked::blocked_qr_form_q<CudaBlockedBackend>(device, *q, qr.packed, qr.heads.span(), qr.betas.span(),
                                                              m, n, kQrBlock);
      !r)
    return fail(std::move(r.error()));
  return q;
}

}  // namespace dravent_cuda::application::decomposition
