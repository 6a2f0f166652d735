#include "ops_fixture.hpp"

#include <bit>
#include <memory>
#include <random>

namespace cuda_ops_test {

using namespace dravent_cuda::infrastructure;

std::uint64_t device_allocations() { return static_cast<std::uint64_t>(cuda_test::live_counts().device_allocations); }
std::uint64_t loaded_modules() { return static_cast<std::uint64_t>(cuda_test::live_counts().modules); }

std::vector<DraventStandinLaunch> recorded_launches() {
  const Standin* s = cuda_test::standin();
  std::vector<DraventStandinLaunch> out(s->launch_count());
  for (std::size_t i = 0; i < out.size(); ++i) s->launch_at(i, &out[i]);
  return out;
}

const CudaDevice& OpsTest::device() {
  // The initialiser runs once per process. After a failed acquisition the empty device stays in
  // place, and the context check in SetUp stops the later tests as well.
  static const CudaDevice shared = [] {
    auto acquired = acquire_cuda_device(0);
    if (!acquired) {
      ADD_FAILURE() << "CUDA device acquisition failed: " << dravent_core::domain::debug_string(acquired.error());
      return CudaDevice{};
    }
    return std::move(*acquired);
  }();
  return shared;
}

const Standin& OpsTest::standin() {
  // The driver is loaded by the first acquisition; only then can its controls be found.
  device();
  static const Standin none;
  const Standin* loaded = cuda_test::standin();
  return loaded != nullptr ? *loaded : none;
}

void OpsTest::SetUp() {
  ASSERT_TRUE(device().context) << "no CUDA device";
  ASSERT_NE(standin().configure_fn, nullptr) << "the loaded libcuda.so.1 is not the stand-in driver";
  // Controls outlive a test, so a mode such as launches=record has to be reset before the next
  // one.
  standin().configure("");
  standin().clear_launches();
  // Taken last, so allocations that belong to the device itself or to earlier setup are part of
  // the baseline.
  baseline_allocations_ = device_allocations();
}

void OpsTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp failed fatally, so the driver may be missing here.
  if (standin().counts_fn == nullptr) return;
  standin().configure("");
  // Buffers local to the test body are already destroyed at this point; a buffer kept as a fixture
  // member would still be alive and be counted as left behind.
  EXPECT_EQ(device_allocations(), baseline_allocations_) << "device allocations left behind";
}

F32Buffer OpsTest::upload(std::span<const float> values) const {
  auto buffer = cuda_upload_f32(device(), values);
  EXPECT_TRUE(buffer.has_value()) << error_text(buffer);
  return buffer ? std::move(*buffer) : F32Buffer{};
}

std::vector<float> OpsTest::download(const F32Buffer& buffer) const {
  auto host = cuda_download_f32(device(), buffer);
  EXPECT_TRUE(host.has_value()) << error_text(host);
  return host ? std::vector<float>(host->begin(), host->end()) : std::vector<float>{};
}

float OpsTest::scalar(const AccelResult<F32Buffer>& result) const {
  if (!result) {
    ADD_FAILURE() << error_text(result);
    // NaN compares unequal to any expected number, so the caller's check fails along with this
    // one.
    return std::nanf("");
  }
  EXPECT_EQ(result->len, 1u);
  const std::vector<float> host = download(*result);
  return host.empty() ? std::nanf("") : host[0];
}

std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo, float hi) {
  // The fixed seed makes the values repeat for equal arguments, so a test can regenerate its
  // input.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

nusk::Layout1 contiguous1(std::uint64_t n) { return nusk::Layout1{{n}, {1}, 0}; }
nusk::Layout2 contiguous2(std::uint64_t rows, std::uint64_t cols) {
  return nusk::Layout2{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0};
}
nusk::Layout2 transposed2(std::uint64_t rows, std::uint64_t cols) {
  // For 17 rows and 20 columns the view has shape [20, 17] and strides {1, 20}: element (i, j) is
  // at i + 20 j.
  return nusk::Layout2{{cols, rows}, {1, static_cast<std::int64_t>(cols)}, 0};
}

::testing::AssertionResult close(double got, double want, double rel_tol, double abs_tol) {
  if (std::isnan(want) || std::isnan(got)) {
    if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
  }
  // Infinities need equality, which also compares their signs. In the formula below an infinite
  // want with a positive rel_tol would give inf <= inf and accept a finite result.
  if (std::isinf(want) || std::isinf(got)) {
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
  }
  const double err = std::fabs(got - want);
  if (err <= abs_tol + rel_tol * std::fabs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want << " (error " << err << ")";
}

::testing::AssertionResult all_close(const std::vector<float>& got, const std::vector<double>& want, double rel_tol,
                                     double abs_tol) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << ", want " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto r = close(got[i], want[i], rel_tol, abs_tol);
    if (!r) return r << " at element " << i;
  }
  return ::testing::AssertionSuccess();
}

CudaDevice with_multiprocessors(const CudaDevice& device, std::uint32_t count) {
  CudaDevice copy = device;
  // The properties are behind a shared pointer, so they are cloned before the change; writing
  // through the copied pointer would alter the device the other tests use.
  auto properties = std::make_shared<dravent_cuda::infrastructure::DeviceProperties>(*device.properties);
  properties->multiprocessor_count = count;
  copy.properties = std::move(properties);
  return copy;
}

::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(got[i]) && std::isnan(want[i])) continue;
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " != " << want[i];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace cuda_ops_test
