#pragma once
// Validation and packing of the axis reduction and axis scan plans. The packed
// 48-byte block is read field for field by the WGSL uniform struct and by the CUDA
// kernels' by-value argument, so its byte image is fixed:
//   0  u32 input rows       4  u32 input cols
//   8  i32 input row stride 12 i32 input col stride
//   16 i32 output row stride 20 i32 output col stride
//   24 u32 0, 28 u32 0 (WGSL places the vec4 `offsets` at 32 by alignment)
//   32 u32 input offset     36 u32 output offset
//   40 u32 axis (scan: axis | reverse << 1)
//   44 u32 output length (scan: line count)
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "dravent_core/domain/error.hpp"
#include "nusk/layout.hpp"

namespace dravent_core::domain {

struct AxisMetaBlock {
  std::uint32_t input_shape[2];
  std::int32_t input_strides[2];
  std::int32_t output_strides[2];
  std::uint32_t _pre_offsets_pad[2];
  std::uint32_t offsets[4];
};
struct AxisReductionMeta : AxisMetaBlock {};
struct AxisScanMeta : AxisMetaBlock {};

static_assert(std::endian::native == std::endian::little, "the kernels read a little-endian block");
static_assert(sizeof(AxisReductionMeta) == 48 && sizeof(AxisScanMeta) == 48);
static_assert(std::is_standard_layout_v<AxisReductionMeta> && std::is_standard_layout_v<AxisScanMeta>);
static_assert(std::is_trivially_copyable_v<AxisMetaBlock>);
static_assert(offsetof(AxisMetaBlock, input_strides) == 8 && offsetof(AxisMetaBlock, output_strides) == 16 &&
              offsetof(AxisMetaBlock, _pre_offsets_pad) == 24 && offsetof(AxisMetaBlock, offsets) == 32);

inline constexpr std::size_t kAxisMetaBytes = 48;

// The block as the kernels receive it (uniform write or by-value kernel argument).
std::array<std::byte, kAxisMetaBytes> meta_bytes(const AxisMetaBlock& meta);

struct AxisReductionPlan {
  AxisReductionMeta meta;
  std::uint32_t workgroups;  // ceil(output length / block width)
};

struct AxisScanPlan {
  AxisScanMeta meta;
  std::uint32_t dispatch_count;  // one workgroup or block per scan line
};

// "reduction block width {0} must be a power of two"; 0 fails as well.
AccelResult<void> validate_reduction_block_width(std::uint32_t block_width);

// An error, no work (nullopt: the output has no elements), or the plan.
AccelResult<std::optional<AxisReductionPlan>> validate_axis_reduction_plan(
    const nusk::Layout2& input, std::uint64_t input_len, const nusk::Layout2& output, std::uint64_t output_len,
    std::uint64_t axis, std::uint32_t block_width, bool output_aliases_input);

AccelResult<std::optional<AxisScanPlan>> validate_scan_plan(const nusk::Layout2& input, std::uint64_t input_len,
                                                            const nusk::Layout2& output, std::uint64_t output_len,
                                                            std::uint64_t axis, bool reverse,
                                                            std::uint32_t block_width, bool output_aliases_input);

}  // namespace dravent_core::domain
