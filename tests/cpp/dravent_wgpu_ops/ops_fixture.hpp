#pragma once
// What the operation tests share: one real device (lavapipe here; acquisition is
// slow), uploads and downloads that fail the test loudly, a count of compiled
// pipelines, deterministic inputs and the f64 summation tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dravent_core/domain/error.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"
#include "dravent_wgpu/infrastructure/device_handle.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"

namespace dravent_wgpu::ops_testing {

using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline WebgpuDeviceContext fresh_device() {
  auto r = infrastructure::acquire_python_device();
  if (!r) {
    ADD_FAILURE() << "no WebGPU device: " << dravent_core::domain::to_string(r.error());
    std::abort();
  }
  return std::move(*r);
}

inline const WebgpuDeviceContext& device() {
  static const WebgpuDeviceContext ctx = fresh_device();
  return ctx;
}

// A device whose dispatch grid is `depth` workgroups in each dimension (wgpu holds a
// device to the limits it asked for), so that a few chunks of a line already go
// beyond it.
inline WebgpuDeviceContext shallow_grid_device(std::uint32_t depth) {
  WGPULimits limits = infrastructure::python_device_limits();
  limits.maxComputeWorkgroupsPerDimension = depth;
  auto r = infrastructure::acquire_adapter("dravent-test-shallow-grid", {}, limits);
  if (!r) {
    ADD_FAILURE() << "no WebGPU device with a grid " << depth << " deep: " << dravent_core::domain::to_string(r.error());
    std::abort();
  }
  return std::move(*r);
}

inline std::string text(const dravent_core::domain::AcceleratorError& e) { return dravent_core::domain::to_string(e); }

inline WgpuBuffer upload(std::span<const float> values, const WebgpuDeviceContext& ctx = device()) {
  auto r = infrastructure::upload_f32(ctx, values);
  if (!r) {
    ADD_FAILURE() << "upload failed: " << text(r.error());
    std::abort();
  }
  return std::move(*r);
}

inline std::vector<float> download(const WgpuBuffer& b, const WebgpuDeviceContext& ctx = device()) {
  auto r = infrastructure::download_to_host(ctx, b);
  if (!r) {
    ADD_FAILURE() << "download failed: " << text(r.error());
    return {};
  }
  return std::vector<float>(r->begin(), r->end());
}

// The single value of a one-element result.
inline float scalar_of(const WgpuBuffer& b, const WebgpuDeviceContext& ctx = device()) {
  EXPECT_EQ(b.len, 1u);
  auto v = download(b, ctx);
  return v.empty() ? std::nanf("") : v[0];
}

inline std::size_t cached_pipelines(const WebgpuDeviceContext& ctx) {
  std::size_t n = 0;
  for (const auto& seg : ctx.pipeline_cache->segments) n += seg.table.size();
  return n;
}

// Uniform values in [lo, hi), reproducible per seed.
inline std::vector<float> random_values(std::size_t n, float lo, float hi, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Integers in [-8, 8]: a sum of up to 2^21 of them, or of 2^18 of their products, is an
// integer of magnitude at most 2^24, exact in f32 in any grouping, so results compare
// exactly.
inline std::vector<float> small_integers(std::size_t n, std::uint32_t seed) {
  auto v = random_values(n, -8.0f, 9.0f, seed);
  for (auto& x : v) x = std::floor(x);
  return v;
}

// A sum of n f32 values formed in a tree (256-wide groups, then further passes) has a
// rounding error of at most about ceil(log2 n) + 1 roundings of the running partials,
// each bounded by 2^-24 of Σ|x|; 2^-23 per level leaves a factor of two of margin.
inline double tree_sum_tolerance(std::size_t n, double abs_sum) {
  const double levels = n < 2 ? 1.0 : std::ceil(std::log2(static_cast<double>(n))) + 1.0;
  return levels * std::ldexp(1.0, -23) * abs_sum + 1e-30;
}

}  // namespace dravent_wgpu::ops_testing
