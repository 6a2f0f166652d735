// Full-pivoting LU, column-pivoted QR and Bunch–Kaufman as module functions: host
// round trips that return their permutations beside the factors. The packed factor of
// the full-pivoting LU is split into L and U on the device.
#include "dravent_cuda/application/decomposition/roundtrip.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/decomposition.hpp"
#include "dravent_wgpu/application/decomposition/roundtrip.hpp"

namespace dravent_python {
namespace {

namespace wdec = dravent_wgpu::application::decomposition;
namespace cdec = dravent_cuda::application::decomposition;
using namespace decomposition;

// ---- full_piv_lu ------------------------------------------------------------------

struct FullPivLuDispatchResult {
  // The dispatcher fills these fields by position, and the two permutations share a type, as do
  // the two factors, so reordering the fields would swap them without a compile error.
  std::vector<std::uint64_t> row_perm;
  ArrayStorage l;
  ArrayStorage u;
  std::vector<std::uint64_t> col_perm;
};

// The packed factor is split, then released with its record and host parts.
AccelResult<FullPivLuDispatchResult> dispatch_full_piv_lu(DeviceHandle&& handle, ArrayStorage&& storage,
                                                          const nusk::Layout2& layout, std::uint64_t n) {
  return dispatch_decomposition<FullPivLuDispatchResult>(
      std::move(handle), std::move(storage), layout, wdec::webgpu_full_piv_lu, cdec::cuda_full_piv_lu,
      [n](const auto& device, auto& record) -> AccelResult<FullPivLuDispatchResult> {
        // The backends return both factors in one n x n matrix. With the unit diagonal of L left
        // implicit, a packed [[4, 3], [0.5, 2]] stands for L = [[1, 0], [0.5, 1]] and U = [[4, 3],
        // [0, 2]].
        auto split = split_packed_lu(device, record.lu, n);
        // A failed split becomes the error of the whole dispatch, and the permutations are dropped
        // with the record.
        if (!split) return std::unexpected(std::move(split.error()));
        // The names bind to the storages inside split, so the moves below take them out without a
        // copy.
        auto& [l, u] = *split;
        return FullPivLuDispatchResult{std::move(record.row_perm), std::move(l), std::move(u),
                                       std::move(record.col_perm)};
      });
}

PyObject* full_piv_lu_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "full_piv_lu requires a square 2D matrix");
  if (!op) return nullptr;
  const std::uint64_t n = op->rows;
  // The dispatcher consumes clones because the operand is only borrowed and is needed again as the
  // receiver of factors_tuple.
  auto result = dispatch_full_piv_lu(clone_handle(a.device), clone_storage(a), op->layout, n);
  if (!result) return dispatch_error_to_python(result.error());
  Factor l{{n, n}, std::move(result->l)};
  Factor u{{n, n}, std::move(result->u)};
  // The factors are passed by address, so l and u must live until this call returns. The order of
  // the lists gives (L, U, row_perm, col_perm).
  return factors_tuple(a, {&l, &u}, {result->row_perm, result->col_perm});
}

// ---- col_piv_qr -------------------------------------------------------------------

struct ColPivQrDispatchResult {
  ArrayStorage q;
  ArrayStorage r;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> perm;
};

AccelResult<ColPivQrDispatchResult> dispatch_col_piv_qr(DeviceHandle&& handle, ArrayStorage&& storage,
                                                        const nusk::Layout2& layout) {
  return dispatch_decomposition<ColPivQrDispatchResult>(
      std::move(handle), std::move(storage), layout, wdec::webgpu_col_piv_qr, cdec::cuda_col_piv_qr,
      [](const auto& device, auto& record) {
        // The storages in f follow the order of the buffers listed last, so f[0] is q and f[1] is
        // r. Both have the same type, so the two places must be changed together.
        return handed_over<ColPivQrDispatchResult>(
            device,
            [&](Storages<2>& f) {
              return ColPivQrDispatchResult{std::move(f[0]), std::move(f[1]), record.m, record.n,
                                            std::move(record.perm)};
            },
            record.q, record.r);
      });
}

PyObject* col_piv_qr_of(const ArrayValue& a) {
  // Need::Matrix admits rectangular operands, unlike the other two factorizations here, which ask
  // for Need::Square.
  auto op = matrix_operand(a, Need::Matrix, "col_piv_qr requires a 2D matrix");
  if (!op) return nullptr;
  auto result = dispatch_col_piv_qr(clone_handle(a.device), clone_storage(a), op->layout);
  if (!result) return dispatch_error_to_python(result.error());
  // This is the full form of QR, not the reduced one: m = 5 and n = 3 give a 5x5 Q and a 5x3 R.
  // Both sizes come from the backend's record.
  Factor q{{result->m, result->m}, std::move(result->q)};
  Factor r{{result->m, result->n}, std::move(result->r)};
  return factors_tuple(a, {&q, &r}, {result->perm});
}

// ---- bunch_kaufman ----------------------------------------------------------------

struct BunchKaufmanDispatchResult {
  // The permutation comes first here but last in ColPivQrDispatchResult; the positional
  // initializer in the dispatcher follows this order.
  std::vector<std::uint64_t> perm;
  ArrayStorage l;
  ArrayStorage d;
  std::uint64_t n = 0;
};

AccelResult<BunchKaufmanDispatchResult> dispatch_bunch_kaufman(DeviceHandle&& handle, ArrayStorage&& storage,
                                                              const nusk::Layout2& layout) {
  return dispatch_decomposition<BunchKaufmanDispatchResult>(
      std::move(handle), std::move(storage), layout, wdec::webgpu_bunch_kaufman, cdec::cuda_bunch_kaufman,
      [](const auto& device, auto& record) {
        return handed_over<BunchKaufmanDispatchResult>(
            device,
            [&](Storages<2>& f) {
              // The permutation and n are read from the host side of the record, while the factors
              // arrive through f as storages.
              return BunchKaufmanDispatchResult{std::move(record.perm), std::move(f[0]), std::move(f[1]), record.n};
            },
            record.l, record.d);
      });
}

PyObject* bunch_kaufman_of(const ArrayValue& a) {
  auto op = matrix_operand(a, Need::Square, "bunch_kaufman requires a square 2D matrix");
  if (!op) return nullptr;
  auto result = dispatch_bunch_kaufman(clone_handle(a.device), clone_storage(a), op->layout);
  if (!result) return dispatch_error_to_python(result.error());
  // One order serves both factors, as the operand was required to be square.
  const std::uint64_t n = result->n;
  Factor l{{n, n}, std::move(result->l)};
  // D is returned as a full n x n matrix, not as a vector, because Bunch-Kaufman leaves 2x2 blocks
  // as well as single entries on its diagonal.
  Factor d{{n, n}, std::move(result->d)};
  return factors_tuple(a, {&l, &d}, {result->perm});
}

// ---- Entries ----------------------------------------------------------------------

constexpr binding::ParamSpec kFullPivLu{"full_piv_lu()", kParamA, 1};
// These specs are constexpr at namespace scope because the table below uses them as template
// arguments.
constexpr binding::ParamSpec kColPivQr{"col_piv_qr()", kParamA, 1};
constexpr binding::ParamSpec kBunchKaufman{"bunch_kaufman()", kParamA, 1};

// The extra parentheses in each entry keep the comma between the template arguments from splitting
// the macro's single argument in two.
const PyMethodDef kPivotedFunctions[] = {
    {"full_piv_lu", DRAVENT_FASTCALL((function_of_a<kFullPivLu, full_piv_lu_of>)), kFunctionFlags,
     "full_piv_lu(a)\n--\n\nFull-pivoting LU on the GPU: returns `(L, U, row_perm, col_perm)` with\n"
     "`A[row_perm][:, col_perm] = L U`, `L` unit-lower, `U` upper."},
    {"col_piv_qr", DRAVENT_FASTCALL((function_of_a<kColPivQr, col_piv_qr_of>)), kFunctionFlags,
     "col_piv_qr(a)\n--\n\n"},
    {"bunch_kaufman", DRAVENT_FASTCALL((function_of_a<kBunchKaufman, bunch_kaufman_of>)), kFunctionFlags,
     "bunch_kaufman(a)\n--\n\n"},
};

}  // namespace

// The array's length travels with the span, so a new entry in the table needs no change here.
std::span<const PyMethodDef> pivoted_functions() { return kPivotedFunctions; }

}  // namespace dravent_python
