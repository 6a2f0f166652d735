#pragma once
// The frame every host round trip of this backend runs: operand checks, one
// synchronous download of the whole buffer on the default stream, the host algorithm
// on a view with the operand's own layout (so nothing is gathered or reordered on the
// device), and one upload per factor. Each step releases what the call made before
// it when it fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dravent_cuda/application/common.hpp"
#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition {

// The layout fits the buffer (a shape without elements always does), and the buffer
// was made in the device's context: "layout rejected: {0}" and InvalidConfiguration
// "<operation> input must belong to the dispatch device".
AccelResult<void> require_round_trip_operand(const CudaDevice& device, const F32Buffer& operand,
                                             const nusk::Layout2& layout, std::string_view operation);

// rows = cols, else Dispatch "<subject> square matrix, got shape [{0}, {1}]" (for
// example "Eigenvalues require"); then the checks above. The order n.
AccelResult<std::uint64_t> require_square_round_trip_operand(const CudaDevice& device, const F32Buffer& operand,
                                                             const nusk::Layout2& layout, std::string_view subject,
                                                             std::string_view operation);

// `Dispatch` "<prefix>: <display text of the host error>".
AcceleratorError host_failure(std::string_view prefix, const nusk::NuskError& err);

// Downloads the whole buffer, runs `algorithm` on it through `layout` and wraps its
// failure with `prefix`. The host copy goes on every path.
template <typename Algorithm>
auto run_on_host(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout,
                 std::string_view prefix, Algorithm&& algorithm)
    -> AccelResult<typename std::invoke_result_t<Algorithm, const nusk::ArrayView&>::value_type> {
  auto host = infrastructure::cuda_download_f32(device, operand);
  if (!host) return fail(std::move(host.error()));
  auto result = std::forward<Algorithm>(algorithm)(nusk::ArrayView{host->data(), host->size(), layout});
  if (!result) return fail(host_failure(prefix, result.error()));
  return std::move(*result);
}

// One new buffer per factor, in order; when one fails the earlier ones are released
// and its error is returned.
template <std::size_t N>
AccelResult<std::array<F32Buffer, N>> upload_factors(const CudaDevice& device,
                                                     const std::array<std::span<const float>, N>& factors) {
  std::array<F32Buffer, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto uploaded = infrastructure::cuda_upload_f32(device, factors[i]);
    if (!uploaded) return fail(std::move(uploaded.error()));
    out[i] = std::move(*uploaded);
  }
  return out;
}

// N new empty buffers of the device, for the results of empty operands.
template <std::size_t N>
AccelResult<std::array<F32Buffer, N>> empty_buffers(const CudaDevice& device) {
  std::array<F32Buffer, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto buffer = infrastructure::cuda_alloc_zeroed(device, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    out[i] = std::move(*buffer);
  }
  return out;
}

}  // namespace dravent_cuda::application::decomposition
