#pragma once
// What every pass of the decompositions shares: a checked bind group, one encoder with
// one compute pass (plus whatever the caller records after it), and a submission that
// happens only when nothing went wrong while encoding. Failures are values; nothing
// here waits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dravent_wgpu/infrastructure/capture.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"

namespace dravent_wgpu::application::decomposition {

inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Kernel fields by name, narrowed to u32 in order; the first that does not fit fails
// with `Error` "<name> <value> exceeds u32".
template <std::size_t N>
using NamedFields = std::array<std::pair<std::string_view, std::uint64_t>, N>;

template <typename Error, std::size_t N>
dravent_core::domain::AccelResult<std::array<std::uint32_t, N>> narrow_fields(const NamedFields<N>& fields) {
  std::array<std::uint32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].second > kU32Max)
      return dravent_core::domain::fail(Error{fmt::format("{} {} exceeds u32", fields[i].first, fields[i].second)});
    out[i] = static_cast<std::uint32_t>(fields[i].second);
  }
  return out;
}

struct PassLabels {
  std::string_view bind_group;
  std::string_view encoder;
  std::string_view pass;
};

inline void record_nothing(WGPUCommandEncoder) {}

// Submits what was recorded into `encoder` while `capture` was open, unless an error
// was raised meanwhile: `Dispatch` "<label> submission failed: <text>".
inline dravent_core::domain::AccelResult<void> submit_recorded(const infrastructure::WebgpuDeviceContext& ctx,
                                                               std::string_view label,
                                                               infrastructure::ErrorCapture& capture,
                                                               infrastructure::OwnedCommandEncoder encoder) {
  using dravent_core::domain::fail;
  if (auto errors = capture.take(); !errors.empty())
    return fail(dravent_core::domain::Dispatch{
        fmt::format("{} submission failed: {}", label, infrastructure::first_error_text(errors))});
  auto submitted = infrastructure::submit_checked(ctx, label, std::move(encoder));
  if (!submitted) return fail(std::move(submitted.error()));
  return {};
}

// Records the pass and `after(encoder)` into a new encoder and submits it.
template <typename After = decltype(record_nothing)>
dravent_core::domain::AccelResult<void> submit_pass(const infrastructure::WebgpuDeviceContext& ctx,
                                                    const infrastructure::PipelineObject& pipeline,
                                                    const PassLabels& labels,
                                                    std::span<const infrastructure::BindEntry> entries, std::uint32_t x,
                                                    std::uint32_t y, After&& after = record_nothing) {
  auto group = infrastructure::create_bind_group_checked(ctx, pipeline, labels.bind_group, entries);
  if (!group) return dravent_core::domain::fail(std::move(group.error()));
  infrastructure::ErrorCapture capture;
  infrastructure::OwnedCommandEncoder encoder = infrastructure::create_encoder(ctx, labels.encoder);
  infrastructure::record_compute_dispatch(encoder.get(), pipeline, group->get(), labels.pass, x, y);
  after(encoder.get());
  return submit_recorded(ctx, labels.encoder, capture, std::move(encoder));
}

}  // namespace dravent_wgpu::application::decomposition
