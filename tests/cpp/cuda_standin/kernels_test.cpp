// Kernels compiled by the real NVRTC and run by the stand-in, checked against host
// references computed independently.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "kernels.hpp"
#include "standin.hpp"

namespace standin_test {
namespace {

// Distance in units in the last place between two finite floats of any sign.
std::int64_t ulp_distance(float a, float b) {
  auto key = [](float f) {
    const auto u = std::bit_cast<std::int32_t>(f);
    return u < 0 ? static_cast<std::int64_t>(INT32_MIN) - u : static_cast<std::int64_t>(u);
  };
  return std::llabs(key(a) - key(b));
}

::testing::AssertionResult within_ulps(float got, double reference, std::int64_t ulps) {
  const float ref = static_cast<float>(reference);
  if (std::isnan(ref)) {
    if (std::isnan(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected NaN, got " << got;
  }
  if (std::isinf(ref) || std::isinf(got)) {
    if (got == ref) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << ref << ", got " << got;
  }
  const std::int64_t d = ulp_distance(got, ref);
  if (d <= ulps) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " expected " << ref << " (" << d << " ulps > " << ulps << ")";
}

class KernelTest : public StandinTest {
 protected:
  void SetUp() override {
    if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
    StandinTest::SetUp();
  }

  std::vector<float> run_unary(const std::string& op, const std::vector<float>& in) {
    CUfunction f = kernel(unary_kernel(op), "unary_kernel");
    if (!f) return {};
    CUdeviceptr a = upload(in), out = alloc(in.size() * 4);
    unsigned n = static_cast<unsigned>(in.size());
    EXPECT_EQ(launch(f, (n + 255) / 256, 1, 1, 256, 1, 1, {&a, &out, &n}), CUDA_SUCCESS);
    auto r = download<float>(out, in.size());
    d->free(a);
    d->free(out);
    return r;
  }
};

std::vector<float> sample_inputs(float lo, float hi, int count) {
  std::vector<float> v;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int i = 0; i < count; ++i) v.push_back(dist(rng));
  for (float s : {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, -1e-30f, 1e-40f, 88.0f, -87.0f, 3.14159265f, 1e4f, -1e4f,
                  12345.678f, 105615.0f, 1e30f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    v.push_back(s);
  return v;
}

// Tolerances are the CUDA math library's documented maximum errors for these single-
// precision functions; sqrt is correctly rounded.
struct UnaryCase {
  const char* op;
  double (*reference)(double);
  float lo, hi;
  std::int64_t ulps;
};

TEST_F(KernelTest, ElementWiseFunctionsMatchHostWithinDocumentedUlps) {
  const UnaryCase cases[] = {
      {"sin(x)", [](double x) { return std::sin(x); }, -200.0f, 200.0f, 2},
      {"cos(x)", [](double x) { return std::cos(x); }, -200.0f, 200.0f, 2},
      {"exp(x)", [](double x) { return std::exp(x); }, -100.0f, 90.0f, 2},
      {"log(x)", [](double x) { return std::log(x); }, 0.0f, 1e6f, 1},
      {"sqrt(x)", [](double x) { return std::sqrt(x); }, 0.0f, 1e6f, 0},
      {"abs(x)", [](double x) { return std::fabs(x); }, -1e6f, 1e6f, 0},
      {"-x", [](double x) { return -x; }, -1e6f, 1e6f, 0},
      {"1.0 / x", [](double x) { return 1.0 / x; }, -1e3f, 1e3f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const auto in = sample_inputs(c.lo, c.hi, 2000);
    const auto out = run_unary(c.op, in);
    ASSERT_EQ(out.size(), in.size());
    int failures = 0;
    for (std::size_t i = 0; i < in.size() && failures < 5; ++i) {
      auto r = within_ulps(out[i], c.reference(in[i]), c.ulps);
      if (!r) { ++failures; ADD_FAILURE() << c.op << " of " << in[i] << ": " << r.message(); }
    }
  }
}

TEST_F(KernelTest, ElementWiseSpecialValuesFollowTheOperatorTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  auto recip = run_unary("1.0 / x", {0.0f, -0.0f});
  ASSERT_EQ(recip.size(), 2u);
  EXPECT_EQ(recip[0], inf);
  EXPECT_EQ(recip[1], -inf);
  auto neg = run_unary("-x", {0.0f});
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_TRUE(std::signbit(neg[0]) && neg[0] == 0.0f);
  auto log = run_unary("log(x)", {-1.0f, 0.0f});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(std::isnan(log[0]));
  EXPECT_EQ(log[1], -inf);
}

TEST_F(KernelTest, PowMatchesHostWithinDocumentedUlps) {
  CUfunction f = kernel(binary_kernel("pow(lhs, rhs)"), "binary_kernel");
  ASSERT_NE(f, nullptr);
  std::vector<float> lhs, rhs;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> base(0.0f, 50.0f), expo(-8.0f, 8.0f);
  for (int i = 0; i < 3000; ++i) { lhs.push_back(base(rng)); rhs.push_back(expo(rng)); }
  const float specials[][2] = {{-2.0f, 3.0f}, {-2.0f, 0.5f}, {0.0f, -1.0f}, {-0.0f, -3.0f}, {1.0f, NAN},
                               {NAN, 0.0f}, {-1.0f, INFINITY}, {2.0f, INFINITY}, {0.5f, INFINITY}, {INFINITY, -2.0f}};
  for (const auto& s : specials) { lhs.push_back(s[0]); rhs.push_back(s[1]); }
  CUdeviceptr a = upload(lhs), b = upload(rhs), out = alloc(lhs.size() * 4);
  unsigned n = static_cast<unsigned>(lhs.size());
  ASSERT_EQ(launch(f, (n + 255) / 256, 1, 1, 256, 1, 1, {&a, &b, &out, &n}), CUDA_SUCCESS);
  const auto got = download<float>(out, lhs.size());
  int failures = 0;
  for (std::size_t i = 0; i < lhs.size() && failures < 5; ++i) {
    auto r = within_ulps(got[i], std::pow(static_cast<double>(lhs[i]), static_cast<double>(rhs[i])), 4);
    if (!r) { ++failures; ADD_FAILURE() << "pow(" << lhs[i] << ", " << rhs[i] << "): " << r.message(); }
  }
}

// The kernel combines pairwise (t with t + stride) in every block; the host repeats the
// same tree, so the sums must agree bit for bit.
std::vector<float> tree_pass(const std::vector<float>& in, float identity, float (*combine)(float, float)) {
  std::vector<float> out;
  for (std::size_t block = 0; block < (in.size() + 255) / 256; ++block) {
    float s[256];
    for (std::size_t t = 0; t < 256; ++t) s[t] = block * 256 + t < in.size() ? in[block * 256 + t] : identity;
    for (std::size_t stride = 128; stride > 0; stride >>= 1)
      for (std::size_t t = 0; t < stride; ++t) s[t] = combine(s[t], s[t + stride]);
    out.push_back(s[0]);
  }
  return out;
}

TEST_F(KernelTest, SharedMemoryTreeReductionWithBarriersIsExact) {
  struct Case {
    const char* name;
    const char* identity;
    const char* combine;
    float host_identity;
    float (*host)(float, float);
  };
  const Case cases[] = {
      {"sum", "0.0f", "lhs + rhs", 0.0f, [](float a, float b) { return a + b; }},
      {"max", "-3.402823466e+38f", "(rhs > lhs ? rhs : lhs)", -3.402823466e+38f, [](float a, float b) { return b > a ? b : a; }},
  };
  std::vector<float> data(1000003);
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 10.0f);
  for (float& x : data) x = dist(rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUfunction f = kernel(reduction_kernel(c.identity, c.combine), "reduction_kernel");
    ASSERT_NE(f, nullptr);
    std::vector<float> host = data;
    CUdeviceptr in = upload(data);
    while (host.size() > 1) {
      unsigned n = static_cast<unsigned>(host.size());
      unsigned grid = (n + 255) / 256;
      CUdeviceptr out = alloc(grid * 4);
      ASSERT_EQ(launch(f, grid, 1, 1, 256, 1, 1, {&in, &out, &n}), CUDA_SUCCESS);
      host = tree_pass(host, c.host_identity, c.host);
      d->free(in);
      in = out;
    }
    EXPECT_EQ(download<float>(in, 1)[0], host[0]);
    d->free(in);
  }
}

// The matmul family passes 32-byte host records to kernels that declare a 20-byte
// struct: only the declared bytes may be copied, whatever follows in the record.
struct HostMatrixLayout {
  std::uint32_t shape[2];
  std::int32_t strides[2];
  std::uint32_t offset;
  std::uint32_t tail[3];
};

TEST_F(KernelTest, TiledMatrixProductMatchesNaiveLoop) {
  CUfunction f = kernel(kMatmulKernel, "matmul_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned m = 37, k = 45, n = 29;
  std::vector<float> a(m * k), b(k * n);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : a) x = dist(rng);
  for (float& x : b) x = dist(rng);
  // B is read transposed through its strides (column-major storage).
  std::vector<float> bt(k * n);
  for (unsigned r = 0; r < k; ++r)
    for (unsigned c = 0; c < n; ++c) bt[c * k + r] = b[r * n + c];
  CUdeviceptr da = upload(a), db = upload(bt), dc = alloc(m * n * 4);
  HostMatrixLayout la{{m, k}, {static_cast<int>(k), 1}, 0, {0xDEAD, 0xBEEF, 0xFFFF}};
  HostMatrixLayout lb{{k, n}, {1, static_cast<int>(k)}, 0, {7, 7, 7}};
  HostMatrixLayout lc{{m, n}, {static_cast<int>(n), 1}, 0, {0, 0, 0}};
  ASSERT_EQ(launch(f, (n + 15) / 16, (m + 15) / 16, 1, 16, 16, 1, {&da, &db, &dc, &la, &lb, &lc}), CUDA_SUCCESS);
  const auto c = download<float>(dc, m * n);
  for (unsigned r = 0; r < m; ++r)
    for (unsigned col = 0; col < n; ++col) {
      double ref = 0, mag = 0;
      for (unsigned i = 0; i < k; ++i) {
        ref += static_cast<double>(a[r * k + i]) * b[i * n + col];
        mag += std::fabs(static_cast<double>(a[r * k + i]) * b[i * n + col]);
      }
      // k f32 roundings of partial sums, each at most half an ulp of the running magnitude
      EXPECT_NEAR(c[r * n + col], ref, 1e-6 * k * mag + 1e-30) << r << "," << col;
    }
}

TEST_F(KernelTest, BatchedProductUsesSixtyFourBitOffsetsAndBatchOffset) {
  CUfunction f = kernel(kBatchedMatmulKernel, "batched_matmul_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned batch = 5, m = 3, k = 4, n = 2;
  std::vector<float> a(batch * m * k), b(k * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) * 0.5f;
  CUdeviceptr da = upload(a), db = upload(b), dc = alloc(batch * m * n * 4);
  ASSERT_EQ(d->memset8(dc, 0, batch * m * n * 4), CUDA_SUCCESS);
  HostMatrixLayout la{{m, k}, {static_cast<int>(k), 1}, 0, {1, 2, 3}};
  HostMatrixLayout lb{{k, n}, {static_cast<int>(n), 1}, 0, {4, 5, 6}};
  HostMatrixLayout lc{{m, n}, {static_cast<int>(n), 1}, 0, {7, 8, 9}};
  long long sa = m * k, sb = 0, sc = m * n;
  // Two launches of the batch, the second starting at item 3 (as the z-slices do).
  unsigned first = 0, second = 3;
  ASSERT_EQ(launch(f, 1, 1, 3, 16, 16, 1, {&da, &db, &dc, &la, &lb, &lc, &sa, &sb, &sc, &first}), CUDA_SUCCESS);
  ASSERT_EQ(launch(f, 1, 1, 2, 16, 16, 1, {&da, &db, &dc, &la, &lb, &lc, &sa, &sb, &sc, &second}), CUDA_SUCCESS);
  const auto c = download<float>(dc, batch * m * n);
  for (unsigned z = 0; z < batch; ++z)
    for (unsigned r = 0; r < m; ++r)
      for (unsigned col = 0; col < n; ++col) {
        float ref = 0;  // small integers and halves: exact in f32 whatever the order
        for (unsigned i = 0; i < k; ++i) ref += a[z * m * k + r * k + i] * b[i * n + col];
        EXPECT_EQ(c[z * m * n + r * n + col], ref);
      }
}

TEST_F(KernelTest, DoubleReciprocalIsCorrectlyRounded) {
  CUfunction f = kernel(R"(extern "C" __global__ void recip(const double* x, double* y, float* yf, unsigned n) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) { y[i] = 1.0 / x[i]; yf[i] = (float)(1.0 / (double)(float)x[i]); }
  })", "recip");
  ASSERT_NE(f, nullptr);
  std::vector<double> x = {3.0, -7.0, 1e-300, 1e300, 0.1, 123456.789, 0.0, -0.0, 1.0 / 3.0};
  CUdeviceptr dx = upload(x), dy = alloc(x.size() * 8), dyf = alloc(x.size() * 4);
  unsigned n = static_cast<unsigned>(x.size());
  ASSERT_EQ(launch(f, 1, 1, 1, 32, 1, 1, {&dx, &dy, &dyf, &n}), CUDA_SUCCESS);
  const auto y = download<double>(dy, x.size());
  const auto yf = download<float>(dyf, x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(y[i]), std::bit_cast<std::uint64_t>(1.0 / x[i])) << x[i];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(yf[i]),
              std::bit_cast<std::uint32_t>(static_cast<float>(1.0 / static_cast<double>(static_cast<float>(x[i])))));
  }
}

TEST_F(KernelTest, SixtyFourBitIndexingSplitsPackedFactor) {
  CUfunction f = kernel(kSplitPackedLuKernel, "split_packed_lu_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned long long n = 37, total = n * n;
  std::vector<float> packed(total);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<float>(i) + 0.25f;
  CUdeviceptr dp = upload(packed), dl = alloc(total * 4), du = alloc(total * 4);
  unsigned long long nn = n, tt = total;
  ASSERT_EQ(launch(f, static_cast<unsigned>((total + 255) / 256), 1, 1, 256, 1, 1, {&dp, &dl, &du, &nn, &tt}), CUDA_SUCCESS);
  const auto lower = download<float>(dl, total), upper = download<float>(du, total);
  for (unsigned long long r = 0; r < n; ++r)
    for (unsigned long long c = 0; c < n; ++c) {
      const std::size_t i = r * n + c;
      EXPECT_EQ(lower[i], r > c ? packed[i] : (r == c ? 1.0f : 0.0f));
      EXPECT_EQ(upper[i], r > c ? 0.0f : packed[i]);
    }
}

}  // namespace
}  // namespace standin_test
