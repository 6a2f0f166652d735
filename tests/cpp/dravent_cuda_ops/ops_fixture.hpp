#pragma once
// Shared pieces of the CUDA operation suites: one device for the whole binary (so each
// kernel compiles once), the stand-in driver's controls, upload and download helpers,
// host references and buffer records for the refusal cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "../dravent_cuda/support.hpp"
#include "dravent_core/domain/error.hpp"
#include "dravent_cuda/application/common.hpp"
#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_cuda/infrastructure/context.hpp"
#include "nusk/layout.hpp"

namespace cuda_ops_test {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;
using dravent_cuda::application::F32Buffer;
using dravent_cuda::infrastructure::CudaDevice;

// The stand-in driver's controls (shared with the runtime's suites), and what the
// operation suites read from them.
using cuda_test::Standin;
std::uint64_t device_allocations();
std::uint64_t loaded_modules();
std::vector<DraventStandinLaunch> recorded_launches();

// One device per process; every kernel it compiles stays in its cache.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Expects every device allocation made during the test to be released again.
  void TearDown() override;

  static const CudaDevice& device();
  static const Standin& standin();

  F32Buffer upload(std::span<const float> values) const;
  std::vector<float> download(const F32Buffer& buffer) const;
  // A one-element result read back as a float.
  float scalar(const AccelResult<F32Buffer>& result) const;

 private:
  std::uint64_t baseline_allocations_ = 0;
};

// The text of a result's error, or "<no error>".
template <typename T>
std::string error_text(const AccelResult<T>& r) {
  if (r) return "<no error>";
  return dravent_core::domain::to_string(r.error());
}
inline std::string dispatch_text(const std::string& text) { return "kernel dispatch failed: " + text; }
inline std::string layout_text(const std::string& text) { return dispatch_text("layout rejected: " + text); }

// A buffer record that is never allocated, launched or released: for refusals that
// happen before any launch. Its address is non-zero (distinct per `slot`) and its
// context absent.
template <typename T = float>
dravent_cuda::infrastructure::CudaBuffer<T> fake_buffer(std::uint64_t len, unsigned slot = 0) {
  return dravent_cuda::infrastructure::CudaBuffer<T>(0x7e57'0000'0000ull + slot * 0x1'0000'0000ull, len, nullptr);
}

std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f);

nusk::Layout1 contiguous1(std::uint64_t n);
nusk::Layout2 contiguous2(std::uint64_t rows, std::uint64_t cols);
// The transposed view of a rows × cols C-contiguous matrix: shape [cols, rows].
nusk::Layout2 transposed2(std::uint64_t rows, std::uint64_t cols);

// Element (r, c) of a host matrix stored through `layout`.
inline double at(const std::vector<float>& data, const nusk::Layout2& layout, std::uint64_t r, std::uint64_t c) {
  return data[static_cast<std::size_t>(static_cast<std::int64_t>(layout.offset) +
                                       static_cast<std::int64_t>(r) * layout.strides[0] +
                                       static_cast<std::int64_t>(c) * layout.strides[1])];
}

// |got - want| within `abs_tol` + `rel_tol`·|want|; NaN only against NaN.
::testing::AssertionResult close(double got, double want, double rel_tol, double abs_tol = 0.0);
::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<double>& want, double rel_tol,
                                     double abs_tol = 0.0);

// A copy of `device` (same context and caches) that reports `count` multiprocessors:
// the split products decide by it, so a test can place a shape on either side.
CudaDevice with_multiprocessors(const CudaDevice& device, std::uint32_t count);

// One output of a product as the device sums it, emulated on the host: term i is
// x(i)·y(i), rounded and then added (or fused with the add); 256 terms from 0 make a
// block, blocks from 0 make a 65,536-term slice, slices from 0 the total (or, without
// slices, blocks straight into the total). The host build never contracts.
template <typename X, typename Y>
float blocked_product(std::uint64_t k, X x, Y y, bool fused, bool slices = true) {
  float total = 0.0f, slice = 0.0f, partial = 0.0f;
  for (std::uint64_t i = 0; i < k; ++i) {
    partial = fused ? std::fma(x(i), y(i), partial) : partial + x(i) * y(i);
    if (i % 256 == 255 || i + 1 == k) {
      slice += partial;
      partial = 0.0f;
    }
    if ((slices && i % 65536 == 65535) || i + 1 == k) {
      total += slice;
      slice = 0.0f;
    }
  }
  return total;
}

// Equal bits, or both NaN.
::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want);

}  // namespace cuda_ops_test
