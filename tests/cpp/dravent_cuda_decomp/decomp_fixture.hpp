#pragma once
// Shared pieces of the CUDA decomposition suites: the operation suites' device and
// stand-in controls, a leak check that also counts page-locked host blocks, and
// naive f64 references.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../dravent_cuda_ops/ops_fixture.hpp"

namespace cuda_decomp_test {

using cuda_ops_test::contiguous2;
using cuda_ops_test::device_allocations;
using cuda_ops_test::recorded_launches;
using cuda_ops_test::dispatch_text;
using cuda_ops_test::error_text;
using cuda_ops_test::fake_buffer;
using cuda_ops_test::layout_text;
using cuda_ops_test::random_values;
using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;
using dravent_cuda::application::F32Buffer;
using dravent_cuda::infrastructure::CudaDevice;

// f32 machine epsilon, 2^-23: the unit of the reconstruction tolerances.
inline constexpr double kEps = 1.0 / 8388608.0;

class DecompTest : public cuda_ops_test::OpsTest {
 protected:
  void SetUp() override;
  // Besides device memory, every page-locked staging block must be freed again, except
  // those a failed read retains by design.
  void TearDown() override;

  static std::uint64_t host_allocations();
  static std::uint64_t modules();

 private:
  std::uint64_t baseline_host_ = 0;
  std::size_t baseline_retained_ = 0;
};

// A row-major rows × cols f64 product of row-major f32 or f64 operands.
std::vector<double> matmul(const std::vector<double>& a, const std::vector<double>& b, std::uint64_t m,
                           std::uint64_t k, std::uint64_t n);
std::vector<double> widen(const std::vector<float>& v);
std::vector<double> transpose(const std::vector<double>& a, std::uint64_t rows, std::uint64_t cols);
double max_abs(const std::vector<double>& a);
// The largest |a[i] − b[i]| (∞ for different lengths).
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b);

// A symmetric positive-definite n × n matrix: B·Bᵀ/n + I with B uniform in [−1, 1].
std::vector<float> spd_matrix(std::uint64_t n, std::uint32_t seed);

}  // namespace cuda_decomp_test
