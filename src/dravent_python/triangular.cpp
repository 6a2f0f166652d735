// LU, Cholesky and QR as module functions. The factorisations run blocked on the
// device (QR on WebGPU through the host for up to 128 columns); the dispatchers finish
// them: the packed LU factor is split into L and U, and Q is formed from the reflectors.
#include "dravent_cuda/application/decomposition/cholesky.hpp"
#include "dravent_cuda/application/decomposition/lu.hpp"
#include "dravent_cuda/application/decomposition/qr.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/decomposition.hpp"
#include "dravent_wgpu/application/decomposition/cholesky.hpp"
#include "dravent_wgpu/application/decomposition/lu.hpp"
#include "dravent_wgpu/application/decomposition/qr.hpp"

namespace dravent_python {
namespace {

namespace wdec = dravent_wgpu::application::decomposition;
namespace cdec = dravent_cuda::application::decomposition;
using namespace decomposition;

// ---- lu ---------------------------------------------------------------------------

struct LuDispatchResult {
  std::vector<std::uint64_t> perm;
  ArrayStorage l;
  ArrayStorage u;
};

// The packed factor is split, then released with its record and host mirror.
AccelResult<LuDispatchResult> dispatch_lu(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout,
                                          std::uint64_t n) {
  return dispatch_decomposition<LuDispatchResult>(
      std::move(handle), std::move(storage), layout, wdec::webgpu_lu, cdec::cuda_lu,
      [n](const auto& device, auto& record) -> AccelResult<LuDispatchResult> {
        auto split = split_packed_lu(device, record.factor, n);
        if (!split) return std::unexpected(std::move(split.error()));
        auto& [l, u] = *split;
        return LuDispatchResult{std::move(record.factors.perm), std::move(l), std::move(u)};
      });
}

PyObject* lu_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "lu requires a square 2D matrix");
  if (!op) return nullptr;
  const std::uint64_t n = op->rows;
  auto result = dispatch_lu(clone_handle(a.device), clone_storage(a), op->layout, n);
  if (!result) return dispatch_error_to_python(result.error());
  Factor l{{n, n}, std::move(result->l)};
  Factor u{{n, n}, std::move(result->u)};
  return factors_tuple(a, {&l, &u}, {result->perm});
}

// ---- cholesky ---------------------------------------------------------------------

// The record's factor is already finished; its host parts are freed with it.
DispatchResult dispatch_cholesky(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  return dispatch_decomposition<ArrayStorage>(
      std::move(handle), std::move(storage), layout, wdec::webgpu_cholesky, cdec::cuda_cholesky,
      [](const auto&, auto& record) -> DispatchResult { return stored(std::move(record.factor)); });
}

PyObject* cholesky_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "cholesky requires a square 2D matrix");
  if (!op) return nullptr;
  return array_result(a, {op->rows, op->rows}, dispatch_cholesky(clone_handle(a.device), clone_storage(a), op->layout));
}

// ---- qr ---------------------------------------------------------------------------

struct QrDispatchResult {
  std::vector<std::uint64_t> q_shape;  // [m, m]
  ArrayStorage q;
  ArrayStorage r;
  std::vector<std::uint64_t> r_shape;  // [m, n]
};

AccelResult<WgpuBuffer> accumulate_q(const WebgpuDeviceContext& ctx, const wdec::DeviceQrFactors& record) {
  return wdec::webgpu_qr_accumulate_q(record, ctx);
}
AccelResult<CudaBuffer<float>> accumulate_q(const CudaDevice& dev, const cdec::DeviceQrFactors& record) {
  return cdec::cuda_qr_accumulate_q(record, dev);
}

// Q is formed from the record's reflectors; R leaves the record as it is, and the
// reflectors are freed with the record.
AccelResult<QrDispatchResult> dispatch_qr(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  return dispatch_decomposition<QrDispatchResult>(
      std::move(handle), std::move(storage), layout, wdec::webgpu_qr, cdec::cuda_qr,
      [](const auto& device, auto& record) -> AccelResult<QrDispatchResult> {
        auto q = accumulate_q(device, record);
        if (!q) return std::unexpected(std::move(q.error()));
        return QrDispatchResult{{record.m, record.m}, stored(std::move(*q)), stored(std::move(record.r)),
                                {record.m, record.n}};
      });
}

PyObject* qr_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Matrix, "qr requires a 2D matrix");
  if (!op) return nullptr;
  auto result = dispatch_qr(clone_handle(a.device), clone_storage(a), op->layout);
  if (!result) return dispatch_error_to_python(result.error());
  Factor q{std::move(result->q_shape), std::move(result->q)};
  Factor r{std::move(result->r_shape), std::move(result->r)};
  return factors_tuple(a, {&q, &r});
}

// ---- Entries ----------------------------------------------------------------------

constexpr binding::ParamSpec kLu{"lu()", kParamA, 1};
constexpr binding::ParamSpec kCholesky{"cholesky()", kParamA, 1};
constexpr binding::ParamSpec kQr{"qr()", kParamA, 1};

const PyMethodDef kTriangularFunctions[] = {
    {"cholesky", DRAVENT_FASTCALL((function_of_a<kCholesky, cholesky_of>)), kFunctionFlags, "cholesky(a)\n--\n\n"},
    {"lu", DRAVENT_FASTCALL((function_of_a<kLu, lu_of>)), kFunctionFlags, "lu(a)\n--\n\n"},
    {"qr", DRAVENT_FASTCALL((function_of_a<kQr, qr_of>)), kFunctionFlags, "qr(a)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> triangular_functions() { return kTriangularFunctions; }

}  // namespace dravent_python
