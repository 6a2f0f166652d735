#pragma once
// The WGSL kernels of the blocked LU, Cholesky and QR and of the passes that finish
// their results: the packed-LU split, the strict-upper zero and the region gather and
// scatter. Each is compiled once per device through the pipeline cache. The GEMM and SYRK
// updates run the matrix product's tile (passes labelled "dravent-gemm" and "dravent-syrk"),
// QR's trailing updates and Q formation are GEMM passes, and the identity fill that Q
// formation starts from is the product library's kernel.
//
// One-dimensional kernels (256 lanes) take a linear workgroup index
// workgroup_id.y · num_workgroups.x + workgroup_id.x, so a count above the device's
// per-dimension limit can be dispatched folded; the 16 × 16 kernels take their tile
// from the same linear index. Workgroups past the end leave as a whole, never lane by
// lane, so every barrier stays in uniform control flow.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dravent_wgpu/application/pipeline.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AccelResult;
using infrastructure::PipelineKey;
using infrastructure::SharedPipeline;
using infrastructure::WebgpuDeviceContext;

inline constexpr std::string_view kGemmLabel = "dravent-gemm";
inline constexpr std::string_view kSyrkLabel = "dravent-syrk";
inline constexpr std::string_view kSplitPackedLuLabel = "dravent-split-packed-lu";
inline constexpr std::string_view kStrictUpperZeroLabel = "dravent-cholesky-strict-upper-zero";
inline constexpr std::string_view kRegionGatherLabel = "dravent-region-gather";
inline constexpr std::string_view kRegionScatterLabel = "dravent-region-scatter";

// Key parameters: the workgroup size of the
// one-dimensional ones; gather and scatter share an identity and differ by 0 / 1.
inline constexpr std::uint32_t kRegionGatherParameter = 0;
inline constexpr std::uint32_t kRegionScatterParameter = 1;

namespace kernel_ids {
inline constexpr infrastructure::Identity128 kSplitPackedLu =
    infrastructure::kernel_identity("dravent-split-packed-lu");
inline constexpr infrastructure::Identity128 kStrictUpperZero =
    infrastructure::kernel_identity("dravent-cholesky-strict-upper-zero");
inline constexpr infrastructure::Identity128 kRegionCopy = infrastructure::kernel_identity("dravent-region-copy");
}  // namespace kernel_ids

// Parameter records, 32-bit little-endian fields in order, no padding. Their memory
// image on this (little-endian) host is the byte image the kernels read.
struct SplitMeta {
  std::uint32_t n = 0;
  std::uint32_t total = 0;
};
struct TriangleMeta {
  std::uint32_t n = 0;
  std::uint32_t total = 0;
};
struct RegionCopyMeta {
  std::uint32_t stride = 0;
  std::uint32_t row_start = 0;
  std::uint32_t col_start = 0;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  bool operator==(const RegionCopyMeta&) const = default;
};
static_assert(sizeof(SplitMeta) == 8 && sizeof(TriangleMeta) == 8 &&
              sizeof(RegionCopyMeta) == 20);
static_assert(std::endian::native == std::endian::little, "parameter records are written as their memory image");

// The bytes of a parameter record.
template <typename T>
  requires std::is_trivially_copyable_v<T>
std::array<std::byte, sizeof(T)> record_bytes(const T& record) {
  return std::bit_cast<std::array<std::byte, sizeof(T)>>(record);
}

// Kernel texts.
std::string split_packed_lu_wgsl();
std::string strict_upper_zero_wgsl();
std::string region_gather_wgsl();
std::string region_scatter_wgsl();

// Typed getters: the key and label come from the caller; a compilation error stops
// the operation (the kernel texts are fixed).
SharedPipeline split_packed_lu_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label);
SharedPipeline strict_upper_zero_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key,
                                          std::string_view label);
SharedPipeline region_gather_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label);
SharedPipeline region_scatter_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label);


}  // namespace dravent_wgpu::application::decomposition
