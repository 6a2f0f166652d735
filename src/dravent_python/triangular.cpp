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

AccelResult<LuDispatchResult> dispatch_lu(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout,
                                          std::uint64_t n) {
  // The packed factor is split, then released with its record.
  auto finish = [n](const auto& device, auto&& record) -> AccelResult<LuDispatchResult> {
    if (!record) return std::unexpected(std::move(record.error()));
    auto split = split_packed_lu(device, record->factor, n);
    if (!split) return std::unexpected(std::move(split.error()));
    auto& [l, u] = *split;
    return LuDispatchResult{std::move(record->factors.perm), std::move(l), std::move(u)};
  };
  return dispatch_decomposition<LuDispatchResult>(
      std::move(handle), std::move(storage),
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a) { return finish(ctx, wdec::webgpu_lu(ctx, a, layout)); },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a) { return finish(dev, cdec::cuda_lu(dev, a, layout)); });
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

DispatchResult dispatch_cholesky(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  // The record's factor is finished; its host parts are freed with it.
  auto finish = [](auto&& record) -> DispatchResult {
    if (!record) return std::unexpected(std::move(record.error()));
    return stored(std::move(record->factor));
  };
  return dispatch_decomposition<ArrayStorage>(
      std::move(handle), std::move(storage),
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a) { return finish(wdec::webgpu_cholesky(ctx, a, layout)); },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a) { return finish(cdec::cuda_cholesky(dev, a, layout)); });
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

AccelResult<QrDispatchResult> dispatch_qr(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  // Q is formed from the record's reflectors; R leaves the record as it is, and the
  // reflectors are freed with the record.
  auto finish = [](const auto& device, auto&& record) -> AccelResult<QrDispatchResult> {
    if (!record) return std::unexpected(std::move(record.error()));
    auto q = accumulate_q(device, *record);
    if (!q) return std::unexpected(std::move(q.error()));
    return QrDispatchResult{{record->m, record->m}, stored(std::move(*q)), stored(std::move(record->r)),
                            {record->m, record->n}};
  };
  return dispatch_decomposition<QrDispatchResult>(
      std::move(handle), std::move(storage),
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a) { return finish(ctx, wdec::webgpu_qr(ctx, a, layout)); },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a) { return finish(dev, cdec::cuda_qr(dev, a, layout)); });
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

PyObject* py_lu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "lu()", 1, "a");
  return bind_a(kParams, args, nargs, kwnames, lu_of);
}
PyObject* py_cholesky(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "cholesky()", 1, "a");
  return bind_a(kParams, args, nargs, kwnames, cholesky_of);
}
PyObject* py_qr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "qr()", 1, "a");
  return bind_a(kParams, args, nargs, kwnames, qr_of);
}

const PyMethodDef kTriangularFunctions[] = {
    {"cholesky", DRAVENT_FASTCALL(py_cholesky), kFunctionFlags, "cholesky(a)\n--\n\n"},
    {"lu", DRAVENT_FASTCALL(py_lu), kFunctionFlags, "lu(a)\n--\n\n"},
    {"qr", DRAVENT_FASTCALL(py_qr), kFunctionFlags, "qr(a)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> triangular_functions() { return kTriangularFunctions; }

}  // namespace dravent_python
