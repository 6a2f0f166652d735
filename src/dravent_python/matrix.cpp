// Determinant and numerical rank: det eliminates on the backend and keeps the
// one-element determinant; matrix_rank counts singular values (the host route of
// singular_values and pinv).
#include <fmt/format.h>

#include "dravent_python/blocks.hpp"
#include "dravent_python/operation.hpp"
#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"
#include "dravent_cuda/application/linalg/matrix_properties.hpp"
#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"
#include "dravent_wgpu/application/matrix_properties.hpp"

namespace dravent_python {
namespace {

namespace wapp = dravent_wgpu::application;
namespace clinalg = dravent_cuda::application::linalg;
using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;

// The determinant accepts every non-zero pivot on both backends.
static_assert(wapp::kDeterminantTolerance == 0.0f && clinalg::kDeterminantTolerance == 0.0f);

DispatchResult dispatch_det(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  // Through the body this always passes; it runs after the backend match.
  auto require_square = [&]() -> AccelResult<void> {
    if (layout.shape[0] == layout.shape[1]) return {};
    return fail(Dispatch{fmt::format("det requires a square matrix, got shape {0}", shape_text(layout.shape))});
  };
  return dispatch_operation(
      std::move(handle), kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& m) -> AccelResult<WgpuBuffer> {
        if (auto ok = require_square(); !ok) return fail(std::move(ok.error()));
        return wapp::webgpu_determinant(ctx, {m, layout});
      },
      [&](const CudaDevice& dev, const CudaBuffer<float>& m) -> AccelResult<CudaBuffer<float>> {
        if (auto ok = require_square(); !ok) return fail(std::move(ok.error()));
        return clinalg::cuda_determinant(dev, m, layout);
      },
      std::move(storage));
}

// The rank: the singular values above τ(m, n)·σmax. A matrix holding a NaN or an
// infinity has no rank ("matrix rank is undefined for a matrix containing NaN").
AccelResult<std::uint64_t> dispatch_matrix_rank(DeviceHandle&& handle, ArrayStorage&& storage,
                                                const nusk::Layout2& layout) {
  return dispatch_captured(
      std::move(handle),
      [&](const DeviceHandle& device, const ArrayStorage& in) -> AccelResult<std::uint64_t> {
        auto branch = match_backends(device, {&in}, kBufferMismatch);
        if (!branch) return fail(std::move(branch.error()));
        if (*branch == Branch::Cuda)
          return dravent_cuda::application::decomposition::svd::cuda_matrix_rank(std::get<CudaDevice>(device),
                                                                                  cuda_buffer(in), layout);
        return dravent_wgpu::application::decomposition::svd::webgpu_matrix_rank(
            std::get<WebgpuDeviceContext>(device), wgpu_buffer(in), layout);
      },
      std::move(storage));
}

PyObject* array_det(const ArrayValue& a) {
  auto n = require_square_matrix(a, "det");
  if (!n) return nullptr;
  auto layout = layout_of_2d(*n, *n);
  if (!layout) return nullptr;
  return array_result(a, {1}, dispatch_det(clone_handle(a.device), clone_storage(a), *layout));
}

PyObject* array_matrix_rank(const ArrayValue& a) {
  if (a.shape.size() != 2) return raise_value_error("matrix_rank requires a 2D array");
  auto layout = layout_of_2d(a.shape[0], a.shape[1]);
  if (!layout) return nullptr;
  auto rank = dispatch_matrix_rank(clone_handle(a.device), clone_storage(a), *layout);
  if (!rank) return dispatch_error_to_python(rank.error());
  return PyLong_FromUnsignedLongLong(*rank);
}

PyObject* py_array_det(PyObject* self) { return with_self(self, array_det); }
PyObject* py_array_matrix_rank(PyObject* self) { return with_self(self, array_matrix_rank); }

const PyMethodDef kMatrixMethods[] = {
    {"det", DRAVENT_NOARGS(py_array_det), METH_NOARGS,
     "det($self)\n--\n\nDeterminant of a square matrix (returned as a length-1 array)."},
    {"matrix_rank", DRAVENT_NOARGS(py_array_matrix_rank), METH_NOARGS,
     "matrix_rank($self)\n--\n\nNumerical rank of a 2-D matrix (default tolerance), returned as an int."},
};

}  // namespace

std::span<const PyMethodDef> matrix_array_methods() { return kMatrixMethods; }

}  // namespace dravent_python
