#pragma once
// The frame every host round trip of this backend runs: operand checks, one download
// of the whole storage, the host algorithm on a view with the operand's own layout
// (so nothing is gathered or reordered on the device), and one upload per factor.
// Each step releases what the call made before it when it fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

// The layout fits the storage (a shape without elements always does), and the storage
// is this device's: "layout rejected: {0}" and "WGPU <operation> input buffer belongs
// to a different device".
AccelResult<void> require_round_trip_operand(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                             const nusk::Layout2& layout, std::string_view operation);

// The square test shared with the blocked entries ("Decomposition requires a square
// matrix, got shape [{0}, {1}]"), then the checks above; the order n.
AccelResult<std::uint64_t> require_square_round_trip_operand(const WebgpuDeviceContext& ctx,
                                                             const WgpuBuffer& operand, const nusk::Layout2& layout,
                                                             std::string_view operation);

// `Dispatch` "<prefix>: <display text of the host error>".
AcceleratorError host_failure(std::string_view prefix, const nusk::NuskError& err);

// An empty [0, 0] host array for the records of empty operands.
nusk::OwnedArray2 empty_host_array();

// Downloads the whole storage, runs `algorithm` on it through `layout` and wraps its
// failure with `prefix`. The host copy goes on every path.
template <typename Algorithm>
auto run_on_host(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout,
                 std::string_view prefix, Algorithm&& algorithm)
    -> AccelResult<typename std::invoke_result_t<Algorithm, const nusk::ArrayView&>::value_type> {
  auto host = infrastructure::download_to_host(ctx, operand);
  if (!host) return dravent_core::domain::fail(std::move(host.error()));
  auto result = std::forward<Algorithm>(algorithm)(nusk::ArrayView{host->data(), host->size(), layout});
  if (!result) return dravent_core::domain::fail(host_failure(prefix, result.error()));
  return std::move(*result);
}

// One new storage per factor, in order; when one fails the earlier ones are released
// and its error is returned.
template <std::size_t N>
AccelResult<std::array<WgpuBuffer, N>> upload_factors(const WebgpuDeviceContext& ctx,
                                                      const std::array<std::span<const float>, N>& factors) {
  std::array<WgpuBuffer, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto uploaded = infrastructure::upload_f32(ctx, factors[i]);
    if (!uploaded) return dravent_core::domain::fail(std::move(uploaded.error()));
    out[i] = std::move(*uploaded);
  }
  return out;
}

// N new empty storages, for the results of empty operands.
template <std::size_t N>
AccelResult<std::array<WgpuBuffer, N>> empty_storages(const WebgpuDeviceContext& ctx) {
  std::array<WgpuBuffer, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto storage = infrastructure::alloc_storage_f32(ctx, 0);
    if (!storage) return dravent_core::domain::fail(std::move(storage.error()));
    out[i] = std::move(*storage);
  }
  return out;
}

}  // namespace dravent_wgpu::application::decomposition
