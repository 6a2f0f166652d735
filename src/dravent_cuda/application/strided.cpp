/*
 * Copies one 2-D strided view of floats into another on the GPU, turning the two layouts into one
 * parameter block and one linear launch. The host does all the checking first: the input is
 * broadcast to the output's shape, both layouts are held against their buffers' lengths, and
 * sizes, strides and offsets are narrowed to 32 bits. Only then is the kernel fetched, its text
 * put together from a template, a struct declaration and an offset walk. That declaration and
 * StridedMeta describe the same bytes and must change together.
 */
#include "dravent_cuda/application/strided.hpp"

#include "nusk/layout_ops.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;

// Threads whose index reaches offsets[3] return before touching memory, so a grid holding more
// threads than elements writes nothing extra.
constexpr std::string_view kUnaryStridedKernelTemplate = R"({0}
extern "C" __global__ void unary_strided_kernel(Meta lmeta, const {1}* a, {1}* out) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= lmeta.offsets[3]) return;
{2}
  {1} x = a[a_off];
  out[o_off] = {3};
}
)";

// Four arrays of 8 words and one of 4 make 36 words, the 144 bytes of StridedMeta; the kernel
// takes it by value, so a field moved on one side alone shifts what the walk reads.
constexpr std::string_view kStridedMetaDeclaration = R"(struct Meta {
  unsigned int shape[8];
  int a_strides[8];
  int b_strides[8];
  int out_strides[8];
  unsigned int offsets[4];
};)";

// Offsets accumulate in signed 32-bit arithmetic; the operation has refused layouts
// whose reachable offsets leave it.
constexpr std::string_view kStridedOffsetWalk = R"(  unsigned int rem = i;
  int a_off = (int)lmeta.offsets[0];
  int b_off = (int)lmeta.offsets[1];
  int o_off = (int)lmeta.offsets[2];
  for (int d = 7; d >= 0; --d) {
    unsigned int idx = rem % lmeta.shape[d];
    rem = rem / lmeta.shape[d];
    a_off += (int)idx * lmeta.a_strides[d];
    b_off += (int)idx * lmeta.b_strides[d];
    o_off += (int)idx * lmeta.out_strides[d];
  }
  (void)b_off;)";

AccelResult<std::array<std::int32_t, 8>> build_strided_meta(std::int64_t row_stride, std::int64_t col_stride) {
  std::array<std::int32_t, 8> strides{};
  auto s0 = narrow_to_i32(row_stride, "stride");
  if (!s0) return fail(std::move(s0.error()));
  auto s1 = narrow_to_i32(col_stride, "stride");
  if (!s1) return fail(std::move(s1.error()));
  // The walk visits slots 7 and 6 first; the zeros left in slots 0 to 5 add nothing to an offset.
  strides[6] = *s0;
  strides[7] = *s1;
  return strides;
}

AccelResult<void> cuda_strided_copy(const CudaDevice& device, const F32Buffer& input,
                                    const nusk::Layout2& input_layout, const F32Buffer& output,
                                    const nusk::Layout2& output_layout, std::uint32_t block) {
  std::array<std::int64_t, 2> wide_strides{};
  if (auto r = nusk::broadcast_strides(input_layout.shape, input_layout.strides, output_layout.shape, wide_strides);
      !r)
    return fail(layout_rejected_error(std::move(r.error())));
  // The input seen in the output's shape, so a single index can walk both sides and the storage
  // check covers what the kernel will read.
  auto source = nusk::layout2_new(output_layout.shape, wide_strides, input_layout.offset);
  if (!source) return fail(layout_rejected_error(std::move(source.error())));
  if (auto r = nusk::check_layout_in_storage(*source, input.len); !r) return fail(layout_rejected_error(r.error()));
  // With a zero stride several threads would write the same element, and which value stayed would
  // depend on their timing.
  if (nusk::layout2_has_zero_stride_alias(output_layout))
    return fail(Dispatch{"output layout must not contain zero-stride aliasing"});
  if (auto r = nusk::check_layout_in_storage(output_layout, output.len); !r)
    return fail(layout_rejected_error(r.error()));
  const auto [rows, cols] = output_layout.shape;
  // Comes after the layout checks, so a bad layout is reported even for an empty copy, and before
  // any kernel work.
  if (rows == 0 || cols == 0) return {};
  auto count = element_count(rows, cols);
  if (!count) return fail(std::move(count.error()));

  StridedMeta meta{};
  // The walk divides by every extent, so unused dimensions must be 1, not 0. For a 2 x 3 output, i
  // = 4 gives column 1 with remainder 1, then row 1 with remainder 0, and the six leading ones
  // yield index 0.
  meta.shape.fill(1);
  for (std::size_t d = 0; d < 2; ++d) {
    auto extent = narrow_to_u32(output_layout.shape[d], "dimension");
    if (!extent) return fail(std::move(extent.error()));
    meta.shape[6 + d] = *extent;
  }
  auto a_strides = build_strided_meta(source->strides[0], source->strides[1]);
  if (!a_strides) return fail(std::move(a_strides.error()));
  auto out_strides = build_strided_meta(output_layout.strides[0], output_layout.strides[1]);
  if (!out_strides) return fail(std::move(out_strides.error()));
  meta.a_strides = *a_strides;
  meta.out_strides = *out_strides;
  auto in_offset = narrow_to_u32(source->offset, "input offset");
  if (!in_offset) return fail(std::move(in_offset.error()));
  auto out_offset = narrow_to_u32(output_layout.offset, "output offset");
  if (!out_offset) return fail(std::move(out_offset.error()));
  auto n = narrow_to_u32(*count, "dispatch size");
  if (!n) return fail(std::move(n.error()));
  meta.offsets = {*in_offset, 0, *out_offset, *n};
  // Offset and strides may each fit while their sum does not: offset 2,000,000,000 plus row 999 at
  // stride 1,000,000 is 2,999,000,000, above the signed limit of 2,147,483,647.
  if (auto r = require_i32_reach(*source, "input reachable offset"); !r) return r;
  if (auto r = require_i32_reach(output_layout, "output reachable offset"); !r) return r;

  auto grid = infrastructure::grid_size(*count, block);
  if (!grid) return fail(std::move(grid.error()));
  auto kernel = fetch_kernel(device,
                             KernelKey::with_block(KernelKind::StridedUnary, infrastructure::kernel_ids::kStridedCopy,
                                                   block),
                             "unary_strided_kernel", kUnaryStridedKernelTemplate,
                             {kStridedMetaDeclaration, "float", kStridedOffsetWalk, "x"});
  if (!kernel) return fail(std::move(kernel.error()));
  return launch(device, **kernel, linear_config(*grid, block), meta, input.ptr, output.ptr);
}

}  // namespace dravent_cuda::application
