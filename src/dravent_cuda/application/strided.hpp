#pragma once
// The strided gather: the elements of a 2-D input layout, broadcast to the output's
// shape, copied into a 2-D output layout. One thread per output element walks an
// 8-dimensional index (the last dimension fastest) through the parameter block `Meta`.
#include <array>
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application {

// Holes: {0} the declaration of `Meta`, {1} element type, {2} the offset walk that
// defines `a_off`, `b_off` and `o_off`, {3} the operator text in `x`.
extern const std::string_view kUnaryStridedKernelTemplate;
extern const std::string_view kStridedMetaDeclaration;
extern const std::string_view kStridedOffsetWalk;

// The kernel's parameter block (144 bytes).
struct StridedMeta {
  std::array<std::uint32_t, 8> shape;
  std::array<std::int32_t, 8> a_strides;
  std::array<std::int32_t, 8> b_strides;  // unused by the copy: all 0
  std::array<std::int32_t, 8> out_strides;
  std::array<std::uint32_t, 4> offsets;  // input offset, 0, output offset, element count
};
static_assert(sizeof(StridedMeta) == 144);

// [0, 0, 0, 0, 0, 0, row stride, column stride]; "stride {0} exceeds i32 range" for
// the first stride outside i32.
AccelResult<std::array<std::int32_t, 8>> build_strided_meta(std::int64_t row_stride, std::int64_t col_stride);

// Writes exactly the output elements the output layout addresses. "layout rejected:
// {0}" (an incompatible broadcast or a layout outside its buffer), "output layout must
// not contain zero-stride aliasing", "dimension {0} exceeds u32 range", "stride {0}
// exceeds i32 range", "input offset|output offset|dispatch size {0} exceeds u32
// range", "input|output reachable offset {0} exceeds i32 range".
AccelResult<void> cuda_strided_copy(const CudaDevice& device, const F32Buffer& input,
                                    const nusk::Layout2& input_layout, const F32Buffer& output,
                                    const nusk::Layout2& output_layout, std::uint32_t block);

}  // namespace dravent_cuda::application
