/*
 * Reduces strided f32 operands to a one-element device buffer: norms, dot product and trace. A
 * first kernel maps each logical element through a small expression and folds every block of
 * threads into one partial; a prepared sum or max reduction then folds the partials when there are
 * several. The operations differ in their MapOperation entry, their layouts and their element
 * count, and all go through map_reduce. The kernel takes two operands in every case, so the L2
 * norm and the trace pass one buffer twice. The L2 norm adds a square root at the end.
 */
#include "dravent_cuda/application/linalg/norms.hpp"

#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "dravent_cuda/application/elementwise.hpp"
#include "dravent_cuda/application/prepared_reduction.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_cuda::application::linalg {

using namespace dravent_core::domain;
namespace ids = infrastructure::kernel_ids;

// Threads past the logical count contribute the identity. Offsets accumulate in
// signed 32-bit arithmetic; the operation has refused layouts whose reachable
// offsets leave it.
constexpr std::string_view kMapReductionKernelTemplate = R"(
struct MapReductionMeta {
  unsigned int shape[8];
  int a_strides[8];
  int b_strides[8];
  unsigned int offsets[4];
};
extern "C" __global__ void map_reduction_kernel(MapReductionMeta meta, const {0}* a, const {0}* b, {0}* output) {
  extern __shared__ {0} shared_data[];
  unsigned int tid = threadIdx.x;
  unsigned int i = blockIdx.x * blockDim.x + tid;
  {0} value = {1};
  if (i < meta.offsets[3]) {
    unsigned int rem = i;
    int a_off = (int)meta.offsets[0];
    int b_off = (int)meta.offsets[1];
    for (int dimension = 7; dimension >= 0; --dimension) {
      unsigned int index = rem % meta.shape[dimension];
      rem = rem / meta.shape[dimension];
      a_off += (int)index * meta.a_strides[dimension];
      b_off += (int)index * meta.b_strides[dimension];
    }
    {0} lhs = a[a_off];
    {0} rhs = b[b_off];
    (void)rhs;
    value = {2};
  }
  shared_data[tid] = value;
  __syncthreads();
  for (unsigned int stride = {3}u / 2u; stride > 0u; stride >>= 1) {
    if (tid < stride) {
      {0} lhs = shared_data[tid];
      {0} rhs = shared_data[tid + stride];
      shared_data[tid] = {4};
    }
    __syncthreads();
  }
  if (tid == 0u) {
    // Folded into the identity: a whole block of −0 products or diagonal entries sums
    // to +0, as the fold from +0 of every shorter input.
    {0} lhs = {1};
    {0} rhs = shared_data[0];
    output[blockIdx.x] = {4};
  }
}
)";

namespace {

// What sets one reduction apart from another. The map text is pasted into the kernel source, where
// lhs and rhs are the two loaded elements, and the id goes into the kernel's key, so a different
// map needs a different id.
struct MapOperation {
  Identity128 id;
  std::string_view map;  // expression of `lhs` and `rhs`
  ReduceOp combine;      // its identity and combine, and the second stage
};
const MapOperation kAbsSum{ids::kAbsSum, "abs(lhs)", ReduceOp::Sum};
const MapOperation kAbsMax{ids::kAbsMax, "abs(lhs)", ReduceOp::Max};
// Becomes a square because l2_norm passes the same buffer and layout as both operands.
const MapOperation kSumOfSquares{ids::kSumOfSquares, "lhs * rhs", ReduceOp::Sum};
const MapOperation kDot{ids::kDot, "lhs * rhs", ReduceOp::Sum};
const MapOperation kDiagonalSum{ids::kTrace, "lhs", ReduceOp::Sum};

// Every map yields magnitudes or sums, so an empty operand is 0 for all of them (the
// max-abs norm of nothing is 0, not the max identity).
constexpr float kEmptyValue = 0.0f;

// Right-aligns the extents in the kernel's eight lanes and fills the rest with 1: a 2 × 3 shape
// becomes {1, 1, 1, 1, 1, 1, 2, 3}. The kernel peels its index from the last lane, so i = 4 gives
// column 4 % 3 = 1, then row 1 % 2 = 1. A filler lane yields index 0 and leaves the remainder as
// it was, whereas a 0 there would be a division by zero.
template <std::size_t N>
AccelResult<std::array<std::uint32_t, 8>> pack_shape(const std::array<std::uint64_t, N>& extents) {
  std::array<std::uint32_t, 8> lanes{};
  lanes.fill(1);
  for (std::size_t k = 0; k < N; ++k) {
    auto v = narrow_to_u32(extents[k], "dimension");
    if (!v) return fail(std::move(v.error()));
    lanes[8 - N + k] = *v;
  }
  return lanes;
}

// Aligned as in pack_shape, so each stride meets its own extent. The filler lanes stay 0, and
// their index is 0 as well.
template <std::size_t N>
AccelResult<std::array<std::int32_t, 8>> pack_strides(const std::array<std::int64_t, N>& strides) {
  std::array<std::int32_t, 8> lanes{};
  for (std::size_t k = 0; k < N; ++k) {
    auto v = narrow_to_i32(strides[k], "stride");
    if (!v) return fail(std::move(v.error()));
    lanes[8 - N + k] = *v;
  }
  return lanes;
}

// The rhs as the kernel reads it: its strides under the lhs's shape.
AccelResult<nusk::Layout1> rhs_view(const nusk::Layout1& rhs, const nusk::Layout1& lhs) {
  // The kernel walks a single shape, the lhs's, so the rhs has to be expressed under it. A rhs
  // that cannot be broadcast to that length is reported as a rejected layout.
  auto view = nusk::layout1_broadcast_to(rhs, lhs.shape[0]);
  if (!view) return fail(layout_rejected_error(std::move(view.error())));
  return *view;
}
// The two-dimensional counterpart works out the broadcast strides first, then builds a new layout
// from them with the lhs's shape and the rhs's own offset.
AccelResult<nusk::Layout2> rhs_view(const nusk::Layout2& rhs, const nusk::Layout2& lhs) {
  std::array<std::int64_t, 2> strides{};
  if (auto r = nusk::broadcast_strides(rhs.shape, rhs.strides, lhs.shape, strides); !r)
    return fail(layout_rejected_error(std::move(r.error())));
  auto view = nusk::layout2_new(lhs.shape, strides, rhs.offset);
  if (!view) return fail(layout_rejected_error(std::move(view.error())));
  return *view;
}

// For results known without running a kernel.
AccelResult<F32Buffer> upload_value(const CudaDevice& device, float value) {
  return infrastructure::cuda_upload_f32(device, std::span<const float>(&value, 1));
}

// The common map reduction over n logical elements of the lhs layout.
template <std::size_t N>
AccelResult<F32Buffer> map_reduce(const CudaDevice& device, const MapOperation& op, const F32Buffer& lhs,
                                  const nusk::StridedLayout<N>& lhs_layout, const F32Buffer& rhs,
                                  const nusk::StridedLayout<N>& rhs_layout, std::uint64_t n) {
  // Returns before the rhs or either layout is examined, so an empty lhs gives 0 whatever the rhs
  // looks like. It also keeps zero extents away from the kernel's modulo.
  if (n == 0) return upload_value(device, kEmptyValue);
  auto rhs_wide = rhs_view(rhs_layout, lhs_layout);
  if (!rhs_wide) return fail(std::move(rhs_wide.error()));
  if (auto r = nusk::check_layout_in_storage(lhs_layout, lhs.len); !r) return fail(layout_rejected_error(r.error()));
  // The widened view is checked, not the caller's rhs layout, because its strides and shape are
  // the ones the kernel follows.
  if (auto r = nusk::check_layout_in_storage(*rhs_wide, rhs.len); !r) return fail(layout_rejected_error(r.error()));
  // One partial per block: kBlockWidth + 1 elements take two blocks, the second with a single real
  // element and the identity in its other threads.
  auto grid = infrastructure::grid_size(n, kBlockWidth);
  if (!grid) return fail(std::move(grid.error()));
  auto partials = infrastructure::cuda_alloc_f32(device, *grid);
  if (!partials) return partials;

  auto shape = pack_shape(lhs_layout.shape);
  if (!shape) return fail(std::move(shape.error()));
  auto a_strides = pack_strides(lhs_layout.strides);
  if (!a_strides) return fail(std::move(a_strides.error()));
  auto b_strides = pack_strides(rhs_wide->strides);
  if (!b_strides) return fail(std::move(b_strides.error()));
  auto a_offset = narrow_to_u32(lhs_layout.offset, "input offset");
  if (!a_offset) return fail(std::move(a_offset.error()));
  auto b_offset = narrow_to_u32(rhs_wide->offset, "input offset");
  if (!b_offset) return fail(std::move(b_offset.error()));
  // The kernel numbers its elements in 32 bits, which limits n to 2^32 - 1.
  auto count = narrow_to_u32(n, "logical size");
  if (!count) return fail(std::move(count.error()));
  // The kernel reads the lhs offset from slot 0, the rhs offset from slot 1 and the count from
  // slot 3; it does not read slot 2.
  const MapReductionMeta meta{*shape, *a_strides, *b_strides, {*a_offset, *b_offset, 0, *count}};
  // Strides that fit one by one are not enough: a stride of 2^30 fits in i32, yet index 2 already
  // reaches 2^31, one past the largest value.
  if (auto r = require_i32_reach(lhs_layout, "input reachable offset"); !r) return fail(std::move(r.error()));
  if (auto r = require_i32_reach(*rhs_wide, "input reachable offset"); !r) return fail(std::move(r.error()));

  const ReduceOperator& combine = reduce_operator(op.combine);
  const std::string width = fmt::format("{0}", kBlockWidth);
  // The arguments fill holes {0} to {4} in this order. The width is part of the source, as the
  // start of the folding loop, and therefore part of the key too. That loop halves its stride each
  // round, so it takes in every thread's value only when the width is a power of two.
  auto kernel = fetch_kernel(device, KernelKey::with_block(KernelKind::MapReduction, op.id, kBlockWidth),
                             "map_reduction_kernel", kMapReductionKernelTemplate,
                             {"float", combine.identity, op.map, width, combine.combine});
  if (!kernel) return fail(std::move(kernel.error()));
  // The second stage is prepared whole (buffers and kernel) before the first launch.
  std::optional<CudaPreparedReduction> second;
  if (*grid >= 2) {
    // The choice is max or else sum, so an operation with any other combine needs its own branch
    // here.
    auto plan = op.combine == ReduceOp::Max ? prepare_max_reduction(device, *grid, kBlockWidth)
                                            : prepare_sum_reduction(device, *grid, kBlockWidth);
    if (!plan) return fail(std::move(plan.error()));
    second = std::move(*plan);
  }

  // The kernel declares shared_data without a size, so the launch has to supply it: one float per
  // thread of a block.
  const std::uint32_t shared_bytes = kBlockWidth * sizeof(float);
  if (auto r = launch(device, **kernel, linear_config(*grid, kBlockWidth, shared_bytes), meta, lhs.ptr, rhs.ptr,
                      partials->ptr);
      !r)
    return fail(std::move(r.error()));
  if (!second) return partials;  // one block: its partial is the result
  if (auto r = run_prepared_reduction(*second, *partials); !r) return fail(std::move(r.error()));
  return take_prepared_output(std::move(*second));
}

// The element count of a layout: 0 when an extent is 0, and a rejected layout when the product
// overflows.
template <std::size_t N>
AccelResult<std::uint64_t> logical_count(const nusk::StridedLayout<N>& layout) {
  if (nusk::shape_is_empty(layout.shape)) return 0;
  auto n = nusk::checked_shape_product(layout.shape);
  if (!n) return fail(layout_rejected_error(std::move(n.error())));
  return *n;
}

// The lhs shape alone decides how many elements are reduced.
template <std::size_t N>
AccelResult<F32Buffer> map_reduce_whole(const CudaDevice& device, const MapOperation& op, const F32Buffer& lhs,
                                        const nusk::StridedLayout<N>& lhs_layout, const F32Buffer& rhs,
                                        const nusk::StridedLayout<N>& rhs_layout) {
  auto n = logical_count(lhs_layout);
  if (!n) return fail(std::move(n.error()));
  return map_reduce(device, op, lhs, lhs_layout, rhs, rhs_layout, *n);
}

// For x = (3, 4) the reduction gives 9 + 16 = 25 and the root 5. An empty x has the sum 0, whose
// root is 0.
template <std::size_t N>
AccelResult<F32Buffer> l2_norm(const CudaDevice& device, const F32Buffer& x, const nusk::StridedLayout<N>& layout) {
  auto sum_of_squares = map_reduce_whole(device, kSumOfSquares, x, layout, x, layout);
  if (!sum_of_squares) return sum_of_squares;
  return cuda_unary_sqrt(device, *sum_of_squares);
}

}  // namespace

// These four wrappers give callers outside this file the lane packing, whose templates are local
// to it. A length of 5 becomes seven 1s followed by 5.
AccelResult<std::array<std::uint32_t, 8>> pack_shape_1d(std::uint64_t n) {
  return pack_shape(std::array<std::uint64_t, 1>{n});
}
AccelResult<std::array<std::uint32_t, 8>> pack_shape_2d(std::uint64_t rows, std::uint64_t cols) {
  return pack_shape(std::array<std::uint64_t, 2>{rows, cols});
}
AccelResult<std::array<std::int32_t, 8>> pack_strides_1d(std::int64_t stride) {
  return pack_strides(std::array<std::int64_t, 1>{stride});
}
AccelResult<std::array<std::int32_t, 8>> pack_strides_2d(std::int64_t row_stride, std::int64_t col_stride) {
  return pack_strides(std::array<std::int64_t, 2>{row_stride, col_stride});
}

// The rhs has no effect on the value, but for a non-empty lhs its layout must still broadcast to
// the lhs and lie inside its buffer.
AccelResult<F32Buffer> cuda_norm_l1(const CudaDevice& device, const F32Buffer& lhs, const nusk::Layout1& lhs_layout,
                                    const F32Buffer& rhs, const nusk::Layout1& rhs_layout) {
  return map_reduce_whole(device, kAbsSum, lhs, lhs_layout, rhs, rhs_layout);
}
// Sums the magnitudes of all entries rather than taking the largest column sum: [[1, -2], [3, 4]]
// gives 10.
AccelResult<F32Buffer> cuda_norm_l1_strided(const CudaDevice& device, const F32Buffer& lhs,
                                            const nusk::Layout2& lhs_layout, const F32Buffer& rhs,
                                            const nusk::Layout2& rhs_layout) {
  return map_reduce_whole(device, kAbsSum, lhs, lhs_layout, rhs, rhs_layout);
}
AccelResult<F32Buffer> cuda_norm_max(const CudaDevice& device, const F32Buffer& lhs,
                                     const nusk::Layout1& lhs_layout, const F32Buffer& rhs,
                                     const nusk::Layout1& rhs_layout) {
  return map_reduce_whole(device, kAbsMax, lhs, lhs_layout, rhs, rhs_layout);
}
// The largest single magnitude, 4 for [[1, -2], [3, 4]], not the largest row sum.
AccelResult<F32Buffer> cuda_norm_max_strided(const CudaDevice& device, const F32Buffer& lhs,
                                             const nusk::Layout2& lhs_layout, const F32Buffer& rhs,
                                             const nusk::Layout2& rhs_layout) {
  return map_reduce_whole(device, kAbsMax, lhs, lhs_layout, rhs, rhs_layout);
}
AccelResult<F32Buffer> cuda_norm_l2(const CudaDevice& device, const F32Buffer& x, const nusk::Layout1& layout) {
  return l2_norm(device, x, layout);
}
AccelResult<F32Buffer> cuda_norm_l2_strided(const CudaDevice& device, const F32Buffer& x,
                                            const nusk::Layout2& layout) {
  return l2_norm(device, x, layout);
}

AccelResult<F32Buffer> cuda_dot(const CudaDevice& device, const F32Buffer& lhs, const nusk::Layout1& lhs_layout,
                                const F32Buffer& rhs, const nusk::Layout1& rhs_layout) {
  // Lengths must be equal here because map_reduce would broadcast: a rhs of length 1 would
  // otherwise be multiplied with every lhs element.
  if (lhs_layout.shape[0] != rhs_layout.shape[0])
    return fail(Dispatch{fmt::format("dot product shape mismatch: lhs {0}, rhs {1}",
                                     base::format_list(std::span<const std::uint64_t>(lhs_layout.shape)),
                                     base::format_list(std::span<const std::uint64_t>(rhs_layout.shape)))});
  return map_reduce(device, kDot, lhs, lhs_layout, rhs, rhs_layout, lhs_layout.shape[0]);
}

AccelResult<F32Buffer> cuda_trace(const CudaDevice& device, const F32Buffer& matrix, const nusk::Layout2& layout) {
  const auto [rows, cols] = layout.shape;
  if (rows != cols)
    return fail(Dispatch{fmt::format("trace requires a square matrix, got shape {0}",
                                     base::format_list(std::span<const std::uint64_t>(layout.shape)))});
  if (rows == 0) return upload_value(device, 0.0f);
  // The diagonal is a one-dimensional view of the same buffer, since one step down and one to the
  // right moves by the sum of both strides. A dense 3 × 3 matrix has strides {3, 1}, so the
  // diagonal stride is 4 and the view visits offsets 0, 4 and 8.
  std::int64_t diagonal_stride = 0;
  if (__builtin_add_overflow(layout.strides[0], layout.strides[1], &diagonal_stride))
    return fail(Dispatch{"trace diagonal stride overflows isize"});
  auto diagonal = nusk::layout1_new({rows}, {diagonal_stride}, layout.offset);
  // A failure here is treated as a broken invariant and stops the program instead of returning an
  // error. Whether the diagonal lies inside the buffer is checked later, in map_reduce.
  if (!diagonal) base::stop_with("invariant: submatrix layout derives from a validated parent", diagonal.error());
  return map_reduce(device, kDiagonalSum, matrix, *diagonal, matrix, *diagonal, rows);
}

}  // namespace dravent_cuda::application::linalg
