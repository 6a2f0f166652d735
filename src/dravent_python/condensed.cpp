// Hessenberg and bidiagonal reductions as module functions: host round trips on both
// backends, returning the condensed form with its orthogonal factors.
#include "dravent_cuda/application/decomposition/eigen/roundtrip.hpp"
#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/decomposition.hpp"
#include "dravent_wgpu/application/decomposition/eigen/roundtrip.hpp"
#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"

namespace dravent_python {
namespace {

namespace weig = dravent_wgpu::application::decomposition::eigen;
namespace wsvd = dravent_wgpu::application::decomposition::svd;
namespace ceig = dravent_cuda::application::decomposition::eigen;
namespace csvd = dravent_cuda::application::decomposition::svd;
using dravent_core::domain::Dispatch;
using namespace decomposition;

// ---- hessenberg -------------------------------------------------------------------

AccelResult<MatrixPairDispatchResult> dispatch_hessenberg(DeviceHandle&& handle, ArrayStorage&& storage,
                                                          const nusk::Layout2& layout) {
  // The record's q and h become `first` and `second`, and n travels with them because the tuple is
  // later shaped from it, after the record is gone.
  return dispatch_decomposition<MatrixPairDispatchResult>(
      std::move(handle), std::move(storage), layout, weig::webgpu_hessenberg, ceig::cuda_hessenberg,
      [](const auto& device, auto& record) { return matrix_pair(device, record.q, record.h, record.n); });
}

PyObject* hessenberg_of(const ArrayValue& a) {
  // The shape is settled before anything is cloned or dispatched. On failure the ValueError is
  // already set, so returning nullptr is enough.
  auto op = matrix_operand(a, Need::Square, "hessenberg requires a square 2D matrix");
  if (!op) return nullptr;
  // The dispatcher takes its own handle and storage by move, which leaves the receiver's members
  // in place for factors_tuple to use afterwards.
  return matrix_pair_tuple(a, dispatch_hessenberg(clone_handle(a.device), clone_storage(a), op->layout));
}

// ---- bidiagonalize ----------------------------------------------------------------

using BidiagonalDispatchResult = Storages<3>;  // U, B, V

AccelResult<BidiagonalDispatchResult> dispatch_bidiagonalize(DeviceHandle&& handle, ArrayStorage&& storage,
                                                             const nusk::Layout2& layout) {
  // The order u, b, v given to hand_over is the order the structured binding in bidiagonalize_of
  // unpacks. Both must change together, since the three storages have the same type and a swap
  // would still compile.
  return dispatch_decomposition<BidiagonalDispatchResult>(
      std::move(handle), std::move(storage), layout, wsvd::webgpu_bidiagonalize, csvd::cuda_bidiagonalize,
      [](const auto& device, auto& record) { return hand_over(device, record.u, record.b, record.v); });
}

// The m ≥ n test belongs to the backend entry, which refuses before any read-back.
PyObject* bidiagonalize_of(const ArrayValue& a) {
  // Any rank-2 shape passes here, so a 2 × 3 matrix goes on to the backend and its refusal comes
  // back as a dispatch error, not as this ValueError.
  auto op = matrix_operand(a, Need::Matrix, "bidiagonalize requires a 2D matrix");
  if (!op) return nullptr;
  auto result = dispatch_bidiagonalize(clone_handle(a.device), clone_storage(a), op->layout);
  // The error must be handled before the result is unpacked, because dereferencing a failed result
  // is undefined.
  if (!result) return dispatch_error_to_python(result.error());
  // The storages carry no shape, so the factor dimensions come from the operand that was checked
  // above.
  const std::uint64_t m = op->rows, n = op->cols;
  auto& [u_storage, b_storage, v_storage] = *result;
  // A 5 × 3 operand needs 25 elements in U, 15 in B and 9 in V. array_from_result stops the
  // process when a storage's count differs from its shape's product.
  Factor u{{m, m}, std::move(u_storage)};
  Factor b{{m, n}, std::move(b_storage)};
  Factor v{{n, n}, std::move(v_storage)};
  // The factors are passed by pointer because factors_tuple moves their shapes and storages out;
  // they are spent after this call.
  return factors_tuple(a, {&u, &b, &v});
}

// ---- Entries ----------------------------------------------------------------------

constexpr binding::ParamSpec kHessenberg{"hessenberg()", kParamA, 1};
constexpr binding::ParamSpec kBidiagonalize{"bidiagonalize()", kParamA, 1};

// No null entry closes the table, since it is handed out as a span that carries its own length.
const PyMethodDef kCondensedFunctions[] = {
    {"hessenberg", DRAVENT_FASTCALL((function_of_a<kHessenberg, hessenberg_of>)), kFunctionFlags,
     "hessenberg(a)\n--\n\nHessenberg reduction on the GPU: returns `(Q, H)` with `A = Q H Qᵀ`,\n"
     "`H` upper-Hessenberg, `Q` orthogonal. Mirrors `scipy.linalg.hessenberg`\n(which returns `(H, Q)`)."},
    {"bidiagonalize", DRAVENT_FASTCALL((function_of_a<kBidiagonalize, bidiagonalize_of>)), kFunctionFlags,
     "bidiagonalize(a)\n--\n\nBidiagonalization on the GPU: `A = U B Vᵀ` with `B` upper-bidiagonal,\n"
     "`U`/`V` orthogonal. Returns `(U, B, V)` for `A` of shape `[m, n]`\n"
     "(`U: [m, m]`, `B: [m, n]`, `V: [n, n]`)."},
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const PyMethodDef> condensed_functions() { return kCondensedFunctions; }

}  // namespace dravent_python
