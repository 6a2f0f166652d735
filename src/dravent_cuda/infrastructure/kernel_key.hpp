#pragma once
// The key of the per-device kernel caches: a kernel family tag and the fields that
// family needs. Keys never hold source text: the kernel identity names the family
// together with its operator, so two operators never share a module even where
// their filled sources are equal.
#include <cstdint>
#include <string_view>

#include "dravent_core/domain/kernel_identity.hpp"
#include "quelt_sync/siphash.hpp"

namespace dravent_cuda::infrastructure {

// A 128-bit identity held as two 64-bit words. Only the second word is hashed.
using dravent_core::domain::Identity128;
// The one element type, f32, with the same value as the WebGPU pipeline keys.
using dravent_core::domain::kF32ElementId;

// Kernel identities from fixed names (FNV-1a 64 of the name as the hashed word).
constexpr Identity128 cuda_kernel_identity(std::string_view name) {
  return Identity128{0x637564612d6b726eull /* "cuda-krn" */, dravent_core::domain::fnv1a64(name)};
}

// One identity per distinct operation word; kernels of different families that use
// the same word are kept apart by the tag.
namespace kernel_ids {
inline constexpr Identity128 kMax = cuda_kernel_identity("max");
inline constexpr Identity128 kMin = cuda_kernel_identity("min");
inline constexpr Identity128 kSum = cuda_kernel_identity("sum");
inline constexpr Identity128 kStridedCopy = cuda_kernel_identity("strided copy");
inline constexpr Identity128 kLog = cuda_kernel_identity("log");
inline constexpr Identity128 kAbs = cuda_kernel_identity("abs");
inline constexpr Identity128 kCos = cuda_kernel_identity("cos");
inline constexpr Identity128 kExp = cuda_kernel_identity("exp");
inline constexpr Identity128 kNeg = cuda_kernel_identity("neg");
inline constexpr Identity128 kSin = cuda_kernel_identity("sin");
inline constexpr Identity128 kSqrt = cuda_kernel_identity("sqrt");
inline constexpr Identity128 kRecip = cuda_kernel_identity("recip");
inline constexpr Identity128 kAdd = cuda_kernel_identity("add");
inline constexpr Identity128 kSub = cuda_kernel_identity("sub");
inline constexpr Identity128 kMul = cuda_kernel_identity("mul");
inline constexpr Identity128 kDiv = cuda_kernel_identity("div");
inline constexpr Identity128 kPow = cuda_kernel_identity("pow");
inline constexpr Identity128 kMatrixProperties = cuda_kernel_identity("matrix properties");
inline constexpr Identity128 kKron = cuda_kernel_identity("kron");
inline constexpr Identity128 kTrace = cuda_kernel_identity("trace");
inline constexpr Identity128 kAbsSum = cuda_kernel_identity("abs sum");
inline constexpr Identity128 kDot = cuda_kernel_identity("dot");
inline constexpr Identity128 kAbsMax = cuda_kernel_identity("abs max");
inline constexpr Identity128 kSumOfSquares = cuda_kernel_identity("sum of squares");
inline constexpr Identity128 kMatmul = cuda_kernel_identity("matmul");
inline constexpr Identity128 kBatchedMatmul = cuda_kernel_identity("batched matmul");
inline constexpr Identity128 kSpmm = cuda_kernel_identity("spmm");
inline constexpr Identity128 kSpmv = cuda_kernel_identity("spmv");
inline constexpr Identity128 kSparseCombine = cuda_kernel_identity("sparse combine");
inline constexpr Identity128 kScan = cuda_kernel_identity("scan");
// The split products, with their terms rounded on their own or fused with the add.
inline constexpr Identity128 kSplitProduct = cuda_kernel_identity("split product");
inline constexpr Identity128 kFusedSplitProduct = cuda_kernel_identity("fused split product");
}  // namespace kernel_ids

enum class KernelKind : std::uint8_t {
  Binary = 0,
  Scalar = 1,
  Unary = 2,
  Reduction = 3,
  MapReduction = 4,
  AxisReduction = 5,
  MeanAxis = 6,
  AxisScan = 7,
  Kron = 9,
  Matmul = 10,
  MatrixIdentity = 11,
  BatchedMatmul = 12,
  MatrixProperties = 13,
  Spmm = 14,
  Spmv = 15,
  StridedUnary = 17,
  Syrk = 21,
  Gemm = 22,
  Householder = 23,
  QrAccumulateQ = 24,
  SplitPackedLu = 25,
  ScalarLeft = 26,
  LuRowPermute = 27,
  SplitProduct = 28,  // a split product's partials
  SplitCombine = 29,  // the fold of its partials
  SplitTileProduct = 30,  // a split product's partials from shared tiles
};

enum class ScanDirection : std::uint8_t { Forward = 0, Reverse = 1 };

// Build keys with the factories below: they leave the fields a family does not use
// at zero. Equality and the hash look only at the fields of the key's family.
struct KernelKey {
  KernelKind tag = KernelKind::Binary;
  Identity128 kernel_id;
  Identity128 element_id;
  ScanDirection direction = ScanDirection::Forward;
  std::uint64_t axis = 0;
  std::uint32_t block = 0;

  // {kernel_id, element_id, block}: Binary, Scalar, ScalarLeft, Unary, Reduction, MapReduction,
  // StridedUnary.
  static KernelKey with_block(KernelKind tag, Identity128 kernel_id, std::uint32_t block);
  // {kernel_id, element_id, axis, block}
  static KernelKey axis_reduction(Identity128 kernel_id, std::uint64_t axis, std::uint32_t block);
  // {element_id, axis, block}
  static KernelKey mean_axis(std::uint64_t axis, std::uint32_t block);
  // {kernel_id, element_id, direction, axis, block}
  static KernelKey axis_scan(Identity128 kernel_id, ScanDirection direction, std::uint64_t axis,
                             std::uint32_t block);
  // {kernel_id, element_id}: Kron, Matmul, BatchedMatmul, MatrixProperties, Spmm, Spmv,
  // SplitProduct, SplitCombine, SplitTileProduct.
  static KernelKey with_identity(KernelKind tag, Identity128 kernel_id);
  // {element_id}
  static KernelKey matrix_identity();
  // No fields: Syrk, Gemm, Householder, QrAccumulateQ, SplitPackedLu, LuRowPermute.
  static KernelKey fixed(KernelKind tag);

  friend bool operator==(const KernelKey& a, const KernelKey& b);
};

// The map's hash input: the tag as u64, then the family's fields in declaration
// order (an identity contributes its second word, block 4 bytes, axis 8 bytes,
// direction as u64), little-endian.
void hash_input(quelt_sync::SipHasher13& h, const KernelKey& key);

}  // namespace dravent_cuda::infrastructure
