// The SVD, the singular values, general eigenvalues, the symmetric eigendecomposition
// and the real Schur form as module functions: host round trips on both backends.
// Eigenvalues come back to Python as a complex64 NumPy array over the host vector.
#include <fmt/format.h>

#include "dravent_cuda/application/decomposition/eigen/roundtrip.hpp"
#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/decomposition.hpp"
#include "dravent_python/numpy_api.hpp"
#include "dravent_wgpu/application/decomposition/eigen/roundtrip.hpp"
#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/iter.hpp"

namespace dravent_python {
namespace {

namespace weig = dravent_wgpu::application::decomposition::eigen;
namespace wsvd = dravent_wgpu::application::decomposition::svd;
namespace ceig = dravent_cuda::application::decomposition::eigen;
namespace csvd = dravent_cuda::application::decomposition::svd;
namespace wgi = dravent_wgpu::infrastructure;
namespace cui = dravent_cuda::infrastructure;
namespace linalg = nusk_ops::application::linalg;
using dravent_core::domain::LengthMismatch;
using namespace decomposition;

// ---- svd --------------------------------------------------------------------------

struct SvdDispatchResult {
  // Shapes travel beside the buffers because each result becomes a `Factor`, which pairs a shape
  // with its storage.
  std::vector<std::uint64_t> u_shape, s_shape, vt_shape;
  ArrayStorage u, s, vt;
};

// U, Vᵀ and S are the record's own uploads; the host record is released before the
// lock comes back.
AccelResult<SvdDispatchResult> dispatch_svd(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  // `dispatch_decomposition` is given one entry per backend and a finishing step. The step is a
  // generic lambda because the two entries return different record types with the same member
  // names.
  return dispatch_decomposition<SvdDispatchResult>(
      std::move(handle), std::move(storage), layout, wsvd::webgpu_svd, csvd::cuda_svd,
      [](const auto&, auto& record) -> AccelResult<SvdDispatchResult> {
        // A reference into the record's host factors, used only for shapes. The moves below take
        // other members of the record, so they leave it intact.
        const linalg::svd::SvdFactors& f = record.factors;
        SvdDispatchResult out;
        out.u_shape = {f.u.layout.shape[0], f.u.layout.shape[1]};
        out.s_shape = {f.s.size()};
        // The host factor is V, not its transpose, so the two extents are swapped: a V of 5 by 3
        // gives a shape of [3, 5]. The `vt` buffer itself is taken over as it is.
        out.vt_shape = {f.v.layout.shape[1], f.v.layout.shape[0]};
        out.u = stored(std::move(record.u));
        out.s = stored(std::move(record.s));
        out.vt = stored(std::move(record.vt));
        return out;
      });
}

// Accepts any 2D shape, square or not. Validation comes first and has set the exception when it
// yields nothing; the operand's storage is cloned because the dispatcher consumes what it gets.
PyObject* svd_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Matrix, "svd requires a 2D matrix");
  if (!op) return nullptr;
  auto result = dispatch_svd(clone_handle(a.device), clone_storage(a), op->layout);
  if (!result) return dispatch_error_to_python(result.error());
  Factor u{std::move(result->u_shape), std::move(result->u)};
  Factor s{std::move(result->s_shape), std::move(result->s)};
  Factor vt{std::move(result->vt_shape), std::move(result->vt)};
  // The tuple order is the Python contract: U, the singular values, then the transposed V.
  return factors_tuple(a, {&u, &s, &vt});
}

// ---- singular_values --------------------------------------------------------------

DispatchResult dispatch_singular_values(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  // The entries already return the values as one buffer, so the shared `kResultBuffer` step stands
  // in for a lambda of its own.
  return dispatch_decomposition<ArrayStorage>(std::move(handle), std::move(storage), layout,
                                              wsvd::webgpu_singular_values, csvd::cuda_singular_values, kResultBuffer);
}

PyObject* singular_values_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Matrix, "singular_values requires a 2D matrix");
  if (!op) return nullptr;
  // The shape is derived here, not read from the result: a 5 by 3 matrix has min(5, 3) = 3
  // singular values. The dispatch result is passed on unopened, so a failure is left to
  // `array_result`.
  return array_result(a, {std::min(op->rows, op->cols)},
                      dispatch_singular_values(clone_handle(a.device), clone_storage(a), op->layout));
}

// ---- eigenvalues ------------------------------------------------------------------

using ComplexValues = base::HostVector<std::array<float, 2>>;  // (re, im) per value

// One of two overloads, chosen at compile time by the device type; they let the lambda in
// `dispatch_eigenvalues` stay the same for both backends.
AccelResult<ComplexValues> download(const WebgpuDeviceContext& ctx, const WgpuBuffer& pairs) {
  return wgi::download_pairs(ctx, pairs);
}
AccelResult<ComplexValues> download(const CudaDevice& dev, const ceig::EigenvalueBuffer& pairs) {
  return cui::cuda_download_pairs(dev, pairs);
}

// The entry uploads the values; they are read straight back for NumPy.
AccelResult<ComplexValues> dispatch_eigenvalues(DeviceHandle&& handle, ArrayStorage&& storage,
                                                const nusk::Layout2& layout, std::uint64_t n) {
  // The finishing step returns host values, not a device buffer, so this result cannot be passed
  // to `array_result` like the others.
  auto values = dispatch_decomposition<ComplexValues>(
      std::move(handle), std::move(storage), layout, weig::webgpu_eigenvalues, ceig::cuda_eigenvalues,
      [](const auto& device, const auto& pairs) { return download(device, pairs); });
  // A failed dispatch skips this test and is returned unchanged. Otherwise the count must equal
  // the matrix order, since NumPy later takes its length from the vector: 3 values for a 4 by 4
  // matrix become a mismatch of 4 against 3.
  if (values && values->size() != n) return std::unexpected(LengthMismatch{n, values->size()});
  return values;
}

// Values are complex even for real input, because a real matrix can have complex eigenvalues: [[0,
// -1], [1, 0]] has i and -i, held as the pairs (0, 1) and (0, -1).
PyObject* eigenvalues_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "eigenvalues requires a square 2D matrix");
  if (!op) return nullptr;
  auto values = dispatch_eigenvalues(clone_handle(a.device), clone_storage(a), op->layout, op->rows);
  if (!values) return dispatch_error_to_python(values.error());
  // The vector is given up by move; `values` must not be used after this.
  return numpy_complex64_adopt(std::move(*values));
}

// ---- symmetric_eigen --------------------------------------------------------------

struct SymmetricEigenDispatchResult {
  // The field order matters: the dispatcher fills this struct by position. Swapping `values` and
  // `vectors`, which have the same type, would still compile and exchange the results.
  std::vector<std::uint64_t> values_shape;
  ArrayStorage values;
  ArrayStorage vectors;
  std::vector<std::uint64_t> vectors_shape;
};

// The record's uploads of the values and the vectors become the results.
AccelResult<SymmetricEigenDispatchResult> dispatch_symmetric_eigen(DeviceHandle&& handle, ArrayStorage&& storage,
                                                                  const nusk::Layout2& layout) {
  return dispatch_decomposition<SymmetricEigenDispatchResult>(
      std::move(handle), std::move(storage), layout, weig::webgpu_symmetric_eigen, ceig::cuda_symmetric_eigen,
      [](const auto&, auto& record) -> AccelResult<SymmetricEigenDispatchResult> {
        // The shape of the vectors is read after both buffers were moved out. That works because
        // `e` refers to the host result, a separate member of the record.
        const linalg::eigen::SymmetricEigen& e = record.eigen;
        return SymmetricEigenDispatchResult{{e.eigenvalues.size()},
                                            stored(std::move(record.values)),
                                            stored(std::move(record.vectors)),
                                            {e.eigenvectors.layout.shape[0], e.eigenvectors.layout.shape[1]}};
      });
}

// Only a square shape is asked for here; symmetry is a property of the values and is not tested in
// this function. The tuple holds the eigenvalues first, then the vectors.
PyObject* symmetric_eigen_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "symmetric_eigen requires a square 2D matrix");
  if (!op) return nullptr;
  auto result = dispatch_symmetric_eigen(clone_handle(a.device), clone_storage(a), op->layout);
  if (!result) return dispatch_error_to_python(result.error());
  Factor values{std::move(result->values_shape), std::move(result->values)};
  Factor vectors{std::move(result->vectors_shape), std::move(result->vectors)};
  return factors_tuple(a, {&values, &vectors});
}

// ---- schur ------------------------------------------------------------------------

AccelResult<MatrixPairDispatchResult> dispatch_schur(DeviceHandle&& handle, ArrayStorage&& storage,
                                                     const nusk::Layout2& layout) {
  // Both factors are square of order `record.n`, so one number describes the pair. `matrix_pair`
  // also receives the device, and its result, failure included, is returned directly.
  return dispatch_decomposition<MatrixPairDispatchResult>(
      std::move(handle), std::move(storage), layout, weig::webgpu_schur, ceig::cuda_schur,
      [](const auto& device, auto& record) { return matrix_pair(device, record.q, record.t, record.n); });
}

// Returns Q and T in that order, where the input equals Q T Qᵀ. There is no error test here: the
// whole dispatch result goes to `matrix_pair_tuple`.
PyObject* schur_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "schur requires a square 2D matrix");
  if (!op) return nullptr;
  return matrix_pair_tuple(a, dispatch_schur(clone_handle(a.device), clone_storage(a), op->layout));
}

// ---- Entries ----------------------------------------------------------------------

constexpr binding::ParamSpec kSvd{"svd()", kParamA, 1};
// These specifications are constants at namespace scope so that they can be template arguments of
// `function_of_a` in the table below. Each one carries the function name with its parentheses.
constexpr binding::ParamSpec kSingularValues{"singular_values()", kParamA, 1};
constexpr binding::ParamSpec kEigenvalues{"eigenvalues()", kParamA, 1};
constexpr binding::ParamSpec kSymmetricEigen{"symmetric_eigen()", kParamA, 1};
constexpr binding::ParamSpec kSchur{"schur()", kParamA, 1};

// The extra parentheses around each `function_of_a` keep the comma between its template arguments
// from splitting the macro argument in two.
const PyMethodDef kSpectralFunctions[] = {
    {"svd", DRAVENT_FASTCALL((function_of_a<kSvd, svd_of>)), kFunctionFlags, "svd(a)\n--\n\n"},
    {"symmetric_eigen", DRAVENT_FASTCALL((function_of_a<kSymmetricEigen, symmetric_eigen_of>)), kFunctionFlags,
     "symmetric_eigen(a)\n--\n\n"},
    {"singular_values", DRAVENT_FASTCALL((function_of_a<kSingularValues, singular_values_of>)), kFunctionFlags,
     "singular_values(a)\n--\n\n"},
    {"schur", DRAVENT_FASTCALL((function_of_a<kSchur, schur_of>)), kFunctionFlags, "schur(a)\n--\n\n"},
    {"eigenvalues", DRAVENT_FASTCALL((function_of_a<kEigenvalues, eigenvalues_of>)), kFunctionFlags,
     "eigenvalues(a)\n--\n\n"},
};

}  // namespace

// Hands out only an address and a length, so the registry can call it while static objects are
// being initialised; the records are read later, when `module_functions` first runs.
std::span<const PyMethodDef> spectral_functions() { return kSpectralFunctions; }

}  // namespace dravent_python
