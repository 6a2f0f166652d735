#pragma once
// What the product tests share: the operation tests' device and transfers, matrices
// with their layouts, naive f64 reference products and the summation tolerance that
// follows from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../dravent_wgpu_ops/ops_fixture.hpp"
#include "dravent_wgpu/application/pipeline.hpp"
#include "dravent_wgpu/application/products.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::products_testing {

using application::WgpuMatrix;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

// The device, transfers, inputs and pipeline count of the operation tests serve here too.
using ops_testing::cached_pipelines;
using ops_testing::device;
using ops_testing::download;
using ops_testing::fresh_device;
using ops_testing::random_values;
using ops_testing::text;
using ops_testing::upload;

// A row-major rows × cols matrix uploaded as it is.
inline WgpuMatrix upload_matrix(std::span<const float> values, std::uint64_t rows, std::uint64_t cols,
                                const WebgpuDeviceContext& ctx = device()) {
  EXPECT_EQ(values.size(), rows * cols);
  return WgpuMatrix{upload(values, ctx), *nusk::layout2_c_contiguous({rows, cols})};
}

// Element (i, j) of a host copy of a buffer read through `layout`.
inline float element(const std::vector<float>& data, const nusk::Layout2& layout, std::uint64_t i, std::uint64_t j) {
  const std::int64_t at = static_cast<std::int64_t>(layout.offset) + static_cast<std::int64_t>(i) * layout.strides[0] +
                          static_cast<std::int64_t>(j) * layout.strides[1];
  return data.at(static_cast<std::size_t>(at));
}

// Row-major values of a host matrix given by (data, layout).
inline std::vector<float> dense_of(const std::vector<float>& data, const nusk::Layout2& layout) {
  std::vector<float> out;
  for (std::uint64_t i = 0; i < layout.shape[0]; ++i)
    for (std::uint64_t j = 0; j < layout.shape[1]; ++j) out.push_back(element(data, layout, i, j));
  return out;
}

// Naive f64 product of row-major a (m × k) and b (k × n), and beside it Σ_t |a_it||b_tj|
// per element, the scale of its rounding error.
struct Reference {
  std::vector<double> value;
  std::vector<double> magnitude;
};
inline Reference reference_product(const std::vector<float>& a, const std::vector<float>& b, std::uint64_t m,
                                   std::uint64_t k, std::uint64_t n) {
  Reference r{std::vector<double>(m * n, 0.0), std::vector<double>(m * n, 0.0)};
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t t = 0; t < k; ++t) {
        const double p = double(a[i * k + t]) * double(b[t * n + j]);
        r.value[i * n + j] += p;
        r.magnitude[i * n + j] += std::fabs(p);
      }
  return r;
}

// An f32 dot product of length k summed in order makes at most k roundings of the
// running sum and k of the products, each within 2^-24 of Σ|a||b|; fused multiply-adds
// only remove roundings. (k + 1)·2^-23 leaves a factor of two of margin.
inline double product_tolerance(std::uint64_t k, double magnitude) {
  return double(k + 1) * std::ldexp(1.0, -23) * magnitude + 1e-30;
}

inline void expect_product_near(const std::vector<float>& got, const Reference& want, std::uint64_t k,
                                const std::string& what) {
  ASSERT_EQ(got.size(), want.value.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.value[i], product_tolerance(k, want.magnitude[i])) << what << " at " << i;
}

// True when the device's cache holds a compiled pipeline under `key`.
inline bool has_pipeline(const WebgpuDeviceContext& ctx, const infrastructure::PipelineKey& key) {
  const auto& map = *ctx.pipeline_cache;
  const auto& seg = map.segments[quelt_sync::concurrent_hash_map_segment_of(map, key)];
  auto it = seg.table.find(key);
  return it != seg.table.end() && it->second->get() != nullptr;
}

}  // namespace dravent_wgpu::products_testing
