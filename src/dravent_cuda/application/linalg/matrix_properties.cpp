#include "dravent_cuda/application/linalg/matrix_properties.hpp"

#include <cmath>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "nusk_ops/application/linalg/det/determinant.hpp"

namespace dravent_cuda::application::linalg {

using namespace dravent_core::domain;

// One thread does all the work. A NaN anywhere makes the pivot count meaningless (the
// pivot search and the maximum would both pass over it): the rank word is then all ones
// and the determinant NaN. An infinite entry is eliminated (the rank word all ones but
// the last bit), a NaN met in a pivot column (inf − inf, 0 · inf) making the
// determinant NaN instead of a finite number that ignores the infinity.
//
// Entries from 2^64 up can overflow the elimination: such a matrix is eliminated as
// A·2^-shift, the shift as near putting the largest finite magnitude in [1, 2) as keeps
// the smallest non-zero magnitude normal (so the scaling is exact); entries all below
// 2^-64 are shifted up to a largest magnitude in [1, 2) likewise; det(A) is
// 2^(shift·n)·det(A·2^-shift). Any finite matrix whose elimination overflows (a
// non-finite pivot, or a NaN met), from a range too wide for the shift or from growth
// alone, is copied again from the input with every row scaled by a power of two into
// [1, 2) and eliminated once more, rows below the pivot that reach 2^126 scaled by 2^-63
// on the way; det(A) is then 2^(sum of the exponents taken out) times that determinant. The
// running product is kept as mantissa·2^exponent and rounded once into f32 at the end;
// while the plain product would stay normal, every step rounds exactly as it would. The
// helpers work on the bits of f32 values. This is the host's elimination
// (dravent_wgpu/application/matrix_properties.cpp), step for step.
//
// Gauss-Jordan elimination pivoting by rows: a pivot counts above tolerance·max|a|
// (the determinant's tolerance 0: every non-zero pivot).
constexpr std::string_view kMatrixPropertiesKernelTemplate = R"(
struct RankMeta {
  unsigned int shape[2];
  int strides[2];
  unsigned int offset;
  float tolerance;
  unsigned int _pad[2];
};
// 2^e for -126 <= e <= 127.
__device__ __forceinline__ float pow2(int e) { return __uint_as_float((unsigned int)(e + 127) << 23); }
// floor(log2 x) of a positive normal x; -127 for a subnormal.
__device__ __forceinline__ int binade(float x) { return (int)((__float_as_uint(x) >> 23) & 0xffu) - 127; }
// floor(log2 x) of any positive finite x, subnormals included.
__device__ __forceinline__ int exact_binade(float x) {
  if (__float_as_uint(x) < 0x00800000u) return binade(x * 16777216.0f) - 24;
  return binade(x);
}
// x * 2^-k in two steps, for -149 <= k <= 127.
__device__ __forceinline__ float scale_pow2(float x, int k) { return (x * pow2(-(k / 2))) * pow2(-(k - k / 2)); }
// x = mantissa * 2^exponent with the mantissa's magnitude in [0.5, 1), for finite x != 0.
__device__ __forceinline__ float split(float x, int* exponent) {
  if ((__float_as_uint(x) & 0x7fffffffu) < 0x00800000u) {
    x = x * 16777216.0f;
    *exponent -= 24;
  }
  unsigned int bits = __float_as_uint(x);
  *exponent += (int)((bits >> 23) & 0xffu) - 126;
  return __uint_as_float((bits & 0x807fffffu) | 0x3f000000u);
}
// m * 2^e rounded once, for |m| in [0.5, 1) or m = +-inf.
__device__ __forceinline__ float scale_back(float m, int e) {
  if ((__float_as_uint(m) & 0x7fffffffu) >= 0x7f800000u) return m;
  if (e > 128) return m * __uint_as_float(0x7f800000u);
  if (e == 128) return (m * 2.0f) * pow2(127);
  if (e >= -125) return m * pow2(e);
  if (e < -226) return m * 0.0f;
  return (m * pow2(-100)) * pow2(e + 100);
}
// det * pivot into the running mantissa * 2^det_exponent.
__device__ __forceinline__ {0} multiply_pivot({0} det, {0} pivot, int* det_exponent) {
  bool infinite_factor = (__float_as_uint(pivot) & 0x7fffffffu) >= 0x7f800000u;
  if (infinite_factor || (__float_as_uint(det) & 0x7fffffffu) >= 0x7f800000u) return det * pivot;
  det = det * split(pivot, det_exponent);
  return split(det, det_exponent);
}
struct Elimination {
  unsigned int rank;
  {0} sign;
  {0} det;
  int det_exponent;
  bool nan_met;
};
// With `rescale`, a row below the pivot whose largest magnitude reaches 2^126 is scaled by
// 2^-63 and 63 added to the exponent: |a - b*f| <= |a| + |b| then stays below 2^127.
__device__ __forceinline__ Elimination eliminate({0}* scratch, unsigned int rows, unsigned int cols, {0} threshold,
                                                 bool rescale) {
  Elimination e;
  e.rank = 0u;
  e.sign = 1;
  e.det = 1;
  e.det_exponent = 0;
  e.nan_met = false;
  bool square = rows == cols;
  for (unsigned int col = 0u; col < cols && e.rank < rows; ++col) {
    {0} pivot_abs = 0;
    unsigned int pivot_row = e.rank;
    for (unsigned int row = e.rank; row < rows; ++row) {
      {0} v = scratch[row * cols + col];
      {0} magnitude = v < 0 ? -v : v;
      if (v != v) e.nan_met = true;
      if (magnitude > pivot_abs) {
        pivot_abs = magnitude;
        pivot_row = row;
      }
    }
    if (pivot_abs > threshold) {
      if (pivot_row != e.rank) {
        e.sign = -e.sign;
        for (unsigned int c = 0u; c < cols; ++c) {
          {0} t = scratch[e.rank * cols + c];
          scratch[e.rank * cols + c] = scratch[pivot_row * cols + c];
          scratch[pivot_row * cols + c] = t;
        }
      }
      {0} pivot = scratch[e.rank * cols + col];
      if (square) e.det = multiply_pivot(e.det, pivot, &e.det_exponent);
      for (unsigned int row = 0u; row < rows; ++row) {
        if (row == e.rank) continue;
        {0} factor = scratch[row * cols + col] / pivot;
        for (unsigned int c = col; c < cols; ++c) {
          scratch[row * cols + c] = scratch[row * cols + c] - factor * scratch[e.rank * cols + c];
        }
        if (rescale && row > e.rank) {
          {0} row_max = 0;
          for (unsigned int c = col; c < cols; ++c) {
            {0} magnitude = scratch[row * cols + c] < 0 ? -scratch[row * cols + c] : scratch[row * cols + c];
            if (magnitude > row_max) row_max = magnitude;
          }
          if (row_max >= pow2(126)) {
            for (unsigned int c = col; c < cols; ++c) scratch[row * cols + c] = scratch[row * cols + c] * pow2(-63);
            e.det_exponent += 63;
          }
        }
      }
      e.rank = e.rank + 1u;
    }
  }
  return e;
}
extern "C" __global__ void matrix_properties_kernel(RankMeta rank_meta, const {0}* input, {0}* scratch,
                                                    unsigned int* rank_out, {0}* det_out) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i != 0u) return;
  unsigned int rows = rank_meta.shape[0];
  unsigned int cols = rank_meta.shape[1];
  if (rows == 0u || cols == 0u) {
    rank_out[0] = 0u;
    det_out[0] = 0;
    return;
  }
  bool square = rows == cols;
  unsigned int count = rows * cols;
  {0} max_abs = 0;
  {0} finite_max = 0;
  bool has_nan = false;
  bool has_inf = false;
  for (unsigned int idx = 0u; idx < count; ++idx) {
    unsigned int row = idx / cols;
    unsigned int col = idx - row * cols;
    {0} value = input[(int)rank_meta.offset + (int)row * rank_meta.strides[0] + (int)col * rank_meta.strides[1]];
    scratch[idx] = value;
    if (value != value) has_nan = true;
    {0} magnitude = value < 0 ? -value : value;
    if (magnitude > max_abs) max_abs = magnitude;
    if (__float_as_uint(magnitude) == 0x7f800000u) has_inf = true;
    else if (magnitude > finite_max) finite_max = magnitude;
  }
  if (has_nan) {
    rank_out[0] = 0xffffffffu;
    det_out[0] = __int_as_float(0x7fffffff);
    return;
  }
  if (max_abs <= 0) {
    rank_out[0] = 0u;
    det_out[0] = 0;
    return;
  }
  bool wide_range = false;
  int shift = 0;
  // Any finite matrix may overflow its elimination, from growth alone too.
  wide_range = !has_inf;
  if (finite_max >= 18446744073709551616.0f) {
    {0} finite_min = finite_max;
    for (unsigned int idx = 0u; idx < count; ++idx) {
      {0} v = scratch[idx];
      {0} magnitude = v < 0 ? -v : v;
      if (magnitude != 0 && __float_as_uint(magnitude) < 0x7f800000u && magnitude < finite_min) finite_min = magnitude;
    }
    shift = binade(finite_max);
    if (binade(finite_min) + 126 < shift) shift = binade(finite_min) + 126;
    if (shift < 0) shift = 0;
  } else if (finite_max > 0 && finite_max < 5.42101086242752217e-20f) {
    // Below 2^-64 the matrix is shifted up, so that no pivot falls among the subnormals.
    shift = exact_binade(finite_max);
  }
  if (shift != 0) {
    // Two steps of at most 2^±75, each a normal factor; the products stay normal or exact.
    {0} first = pow2(-(shift / 2));
    {0} second = pow2(-(shift - shift / 2));
    for (unsigned int idx = 0u; idx < count; ++idx) scratch[idx] = (scratch[idx] * first) * second;
    finite_max = (finite_max * first) * second;
  }
  Elimination e = eliminate(scratch, rows, cols, finite_max * rank_meta.tolerance, false);
  int exponent = shift * (int)rows;
  if (wide_range && (e.nan_met || (__float_as_uint(e.det) & 0x7fffffffu) >= 0x7f800000u)) {
    exponent = 0;
    {0} largest = 0;
    for (unsigned int row = 0u; row < rows; ++row) {
      {0} row_max = 0;
      for (unsigned int col = 0u; col < cols; ++col) {
        {0} v = input[(int)rank_meta.offset + (int)row * rank_meta.strides[0] + (int)col * rank_meta.strides[1]];
        scratch[row * cols + col] = v;
        {0} magnitude = v < 0 ? -v : v;
        if (magnitude > row_max) row_max = magnitude;
      }
      if (row_max == 0) continue;
      int k = exact_binade(row_max);
      for (unsigned int col = 0u; col < cols; ++col) scratch[row * cols + col] = scale_pow2(scratch[row * cols + col], k);
      exponent += k;
      {0} scaled_max = scale_pow2(row_max, k);
      if (scaled_max > largest) largest = scaled_max;
    }
    e = eliminate(scratch, rows, cols, largest * rank_meta.tolerance, true);
  }
  rank_out[0] = has_inf ? 0xfffffffeu : e.rank;
  if (e.nan_met) det_out[0] = __int_as_float(0x7fffffff);
  else det_out[0] = (square && e.rank == rows) ? scale_back(e.sign * e.det, e.det_exponent + exponent) : ({0})0;
}
)";

namespace {

constexpr std::uint32_t kNanRank = 0xffffffffu;
constexpr std::uint32_t kInfiniteRank = 0xfffffffeu;

}  // namespace

AccelResult<RankAndDeterminant> cuda_matrix_rank_det(const CudaDevice& device, CUdeviceptr input,
                                                     std::uint64_t input_len, const nusk::Layout2& layout,
                                                     float tolerance) {
  const auto [rows, cols] = layout.shape;
  if (rows == 0 || cols == 0)
    return fail(Dispatch{fmt::format("matrix rank/det is undefined for empty matrix with shape {0}",
                                     base::format_list(std::span<const std::uint64_t>(layout.shape)))});
  if (!std::isfinite(tolerance) || tolerance < 0.0f)
    return fail(Dispatch{fmt::format("matrix rank/det tolerance must be finite and non-negative, got {0}",
                                     base::plain_float(tolerance))});
  if (auto r = nusk::check_layout_in_storage(layout, input_len); !r) return fail(layout_rejected_error(r.error()));
  // The kernel counts elements in 32 bits; refuse before allocating scratch that size.
  if (auto r = narrow_to_u32(rows * cols, "rank element count"); !r) return fail(std::move(r.error()));

  auto scratch = infrastructure::cuda_alloc_f32(device, rows * cols);
  if (!scratch) return fail(std::move(scratch.error()));
  if (auto tier = infrastructure::check_allocation_tier({}); !tier) return fail(std::move(tier.error()));
  auto rank_ptr = infrastructure::cuda_mem_alloc(device, sizeof(std::uint32_t));
  if (!rank_ptr) return fail(std::move(rank_ptr.error()));
  CudaBuffer<std::uint32_t> rank_buffer(*rank_ptr, 1, device.context);
  auto det = infrastructure::cuda_alloc_f32(device, 1);
  if (!det) return fail(std::move(det.error()));

  auto n_rows = narrow_to_u32(rows, "rank row count");
  if (!n_rows) return fail(std::move(n_rows.error()));
  auto n_cols = narrow_to_u32(cols, "rank column count");
  if (!n_cols) return fail(std::move(n_cols.error()));
  auto s0 = narrow_to_i32(layout.strides[0], "rank row stride");
  if (!s0) return fail(std::move(s0.error()));
  auto s1 = narrow_to_i32(layout.strides[1], "rank column stride");
  if (!s1) return fail(std::move(s1.error()));
  auto offset = narrow_to_u32(layout.offset, "rank input offset");
  if (!offset) return fail(std::move(offset.error()));
  if (auto r = require_i32_reach(layout, "rank reachable offset"); !r) return fail(std::move(r.error()));
  const RankMeta meta{{*n_rows, *n_cols}, {*s0, *s1}, *offset, tolerance, {0, 0}};

  auto kernel = fetch_kernel(device,
                             KernelKey::with_identity(KernelKind::MatrixProperties,
                                                      infrastructure::kernel_ids::kMatrixProperties),
                             "matrix_properties_kernel", kMatrixPropertiesKernelTemplate,
                             {"float"});
  if (!kernel) return fail(std::move(kernel.error()));
  if (auto r = launch(device, **kernel, linear_config(1, 1), meta, input, scratch->ptr, rank_buffer.ptr, det->ptr);
      !r)
    return fail(std::move(r.error()));
  std::uint32_t rank = 0;
  if (auto r = infrastructure::cuda_read_scalar(device, rank_buffer.ptr, rank_buffer.len, rank); !r)
    return fail(std::move(r.error()));
  scratch->reset();
  rank_buffer.reset();
  RankAndDeterminant result{std::nullopt, std::move(*det)};
  if (rank == kInfiniteRank) result.infinite = true;
  else if (rank != kNanRank) result.rank = rank;
  return result;
}

AccelResult<F32Buffer> cuda_determinant(const CudaDevice& device, const F32Buffer& input,
                                        const nusk::Layout2& layout) {
  auto properties = cuda_matrix_rank_det(device, input.ptr, input.len, layout, kDeterminantTolerance);
  if (!properties) return fail(std::move(properties.error()));
  const auto [rows, cols] = layout.shape;
  // Only a finite matrix with every pivot accepted can have its answer decided again.
  if (!properties->rank || *properties->rank != rows || rows != cols) return std::move(properties->det);
  float det = 0.0f;
  if (auto r = infrastructure::cuda_read_scalar(device, properties->det.ptr, properties->det.len, det); !r)
    return fail(std::move(r.error()));
  if (!std::isinf(det) && det != 0.0f) return std::move(properties->det);
  // Beyond the range the f32 sign is a guess once κ·n·2^-24 nears 1: the answer is
  // decided again on the host from the same entries in extended precision, as the
  // WebGPU backend does. A finite one stays.
  auto data = infrastructure::cuda_download_f32(device, input);
  if (!data) return fail(std::move(data.error()));
  std::vector<float> values;
  values.reserve(rows * cols);
  // The layout was checked against the buffer, so every index lies inside `data`.
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j)
      values.push_back((*data)[static_cast<std::uint64_t>(static_cast<std::int64_t>(layout.offset) +
                                                          static_cast<std::int64_t>(i) * layout.strides[0] +
                                                          static_cast<std::int64_t>(j) * layout.strides[1])]);
  if (const auto wide = nusk_ops::application::linalg::det::extended_determinant(values, rows)) {
    if (auto r = infrastructure::write_buffer(device, properties->det, std::span<const float>(&*wide, 1)); !r)
      return fail(std::move(r.error()));
  }
  return std::move(properties->det);
}

}  // namespace dravent_cuda::application::linalg
