// Kernels compiled by the real NVRTC and run by the stand-in, checked against host
// references computed independently.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "reference_kernels.hpp"
#include "standin.hpp"

namespace standin_test {
namespace {

using namespace cuda_standin;

// Distance in units in the last place between two finite floats of any sign.
std::int64_t ulp_distance(float a, float b) {
  // Float bits are sign and magnitude, so negative values would sort backwards as integers.
  // INT32_MIN - u turns them into minus their magnitude: -0.0f has the bits of INT32_MIN and gets
  // key 0, the same as 0.0f, and neighbouring floats always differ by 1. The 64-bit type keeps the
  // difference of two keys from overflowing.
  auto key = [](float f) {
    const auto u = std::bit_cast<std::int32_t>(f);
    return u < 0 ? static_cast<std::int64_t>(INT32_MIN) - u : static_cast<std::int64_t>(u);
  };
  return std::llabs(key(a) - key(b));
}

::testing::AssertionResult within_ulps(float got, double reference, std::int64_t ulps) {
  // The double reference is rounded to float first, so the distance is counted from the nearest
  // representable result and a tolerance of 0 demands exactly that value.
  const float ref = static_cast<float>(reference);
  if (std::isnan(ref)) {
    if (std::isnan(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected NaN, got " << got;
  }
  // Infinities have to match exactly, sign included. By bit pattern infinity is just one step
  // above the largest finite float, so the distance below would let one pass for the other.
  if (std::isinf(ref) || std::isinf(got)) {
    if (got == ref) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << ref << ", got " << got;
  }
  const std::int64_t d = ulp_distance(got, ref);
  if (d <= ulps) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " expected " << ref << " (" << d << " ulps > " << ulps << ")";
}

// Fixture for tests that compile a kernel, run it and compare its output with a result computed on
// the host. It requires NVRTC for the whole suite, so the single tests need no check of their own.
class KernelTest : public StandinTest {
 protected:
  void SetUp() override {
    // The skip macro returns from SetUp, so the base set-up is not run and neither is the test
    // body.
    if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
    StandinTest::SetUp();
  }

  // Compiles the expression into a kernel, uploads the input, runs one thread per element and
  // returns the output. When the kernel cannot be built the result is empty, so callers compare
  // sizes before they index it.
  std::vector<float> run_unary(const std::string& op, const std::vector<float>& in) {
    CUfunction f = kernel(unary_kernel(op), "unary_kernel");
    if (!f) return {};
    CUdeviceptr a = upload(in), out = alloc(in.size() * 4);
    unsigned n = static_cast<unsigned>(in.size());
    // The block count is rounded up: 2019 inputs need (2019 + 255) / 256 = 8 blocks, or 2048
    // threads. n passes the true element count along with the buffers.
    EXPECT_EQ(launch(f, (n + 255) / 256, 1, 1, 256, 1, 1, {&a, &out, &n}), CUDA_SUCCESS);
    auto r = download<float>(out, in.size());
    d->free(a);
    d->free(out);
    return r;
  }
};

std::vector<float> sample_inputs(float lo, float hi, int count) {
  std::vector<float> v;
  // The fixed seed makes every run test the same values, so a failure can be reproduced.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int i = 0; i < count; ++i) v.push_back(dist(rng));
  // These 19 values are added whatever lo and hi are, so each function also meets arguments
  // outside its range, signed zeros, a subnormal (1e-40f), infinities and NaN.
  for (float s : {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, -1e-30f, 1e-40f, 88.0f, -87.0f, 3.14159265f, 1e4f, -1e4f,
                  12345.678f, 105615.0f, 1e30f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    v.push_back(s);
  return v;
}

// Tolerances are the CUDA math library's documented maximum errors for these single-
// precision functions; sqrt is correctly rounded.
struct UnaryCase {
  // The text is placed in the kernel source as an expression of x, while reference computes the
  // same function in double on the host.
  const char* op;
  double (*reference)(double);
  float lo, hi;
  // Largest accepted distance from the rounded reference; 0 means that the result must be the
  // nearest float.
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
    // At most five mismatches are reported per function, so one broken function does not bury the
    // others in output.
    int failures = 0;
    for (std::size_t i = 0; i < in.size() && failures < 5; ++i) {
      auto r = within_ulps(out[i], c.reference(in[i]), c.ulps);
      if (!r) { ++failures; ADD_FAILURE() << c.op << " of " << in[i] << ": " << r.message(); }
    }
  }
}

TEST_F(KernelTest, ElementWiseSpecialValuesFollowTheOperatorTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  // Both zeros are passed because 1 / x has to keep their sign, giving +infinity and -infinity.
  auto recip = run_unary("1.0 / x", {0.0f, -0.0f});
  ASSERT_EQ(recip.size(), 2u);
  EXPECT_EQ(recip[0], inf);
  EXPECT_EQ(recip[1], -inf);
  auto neg = run_unary("-x", {0.0f});
  ASSERT_EQ(neg.size(), 1u);
  // -0.0f == 0.0f is true, so comparing values alone would accept either zero. The sign bit tells
  // whether the zero was really negated.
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
  // Bases start at 0, because a negative base with a fractional exponent only yields NaN. Such
  // pairs are covered once by the special cases.
  for (int i = 0; i < 3000; ++i) { lhs.push_back(base(rng)); rhs.push_back(expo(rng)); }
  // Pairs with results fixed by the C standard library rules: (-2, 3) gives -8, (-2, 0.5) gives
  // NaN, (-0, -3) gives -infinity, and (1, NaN), (NaN, 0) and (-1, infinity) all give 1.
  const float specials[][2] = {{-2.0f, 3.0f}, {-2.0f, 0.5f}, {0.0f, -1.0f}, {-0.0f, -3.0f}, {1.0f, NAN},
                               {NAN, 0.0f}, {-1.0f, INFINITY}, {2.0f, INFINITY}, {0.5f, INFINITY}, {INFINITY, -2.0f}};
  for (const auto& s : specials) { lhs.push_back(s[0]); rhs.push_back(s[1]); }
  CUdeviceptr a = upload(lhs), b = upload(rhs), out = alloc(lhs.size() * 4);
  unsigned n = static_cast<unsigned>(lhs.size());
  ASSERT_EQ(launch(f, (n + 255) / 256, 1, 1, 256, 1, 1, {&a, &b, &out, &n}), CUDA_SUCCESS);
  const auto got = download<float>(out, lhs.size());
  int failures = 0;
  for (std::size_t i = 0; i < lhs.size() && failures < 5; ++i) {
    // The inputs widen to double exactly, so only the reference's own rounding separates it from
    // the true power. The allowance is 4 ulps.
    auto r = within_ulps(got[i], std::pow(static_cast<double>(lhs[i]), static_cast<double>(rhs[i])), 4);
    if (!r) { ++failures; ADD_FAILURE() << "pow(" << lhs[i] << ", " << rhs[i] << "): " << r.message(); }
  }
}

// The kernel combines pairwise (t with t + stride) in every block; the host repeats the
// same tree, so the sums must agree bit for bit.
std::vector<float> tree_pass(const std::vector<float>& in, float identity, float (*combine)(float, float)) {
  std::vector<float> out;
  // One result per block of 256, rounding up: 300 values give two blocks, the second with 44
  // values followed by 212 copies of the identity.
  for (std::size_t block = 0; block < (in.size() + 255) / 256; ++block) {
    float s[256];
    for (std::size_t t = 0; t < 256; ++t) s[t] = block * 256 + t < in.size() ? in[block * 256 + t] : identity;
    // The first round adds element t + 128 to element t for t below 128, the next one works at
    // distance 64, and so on down to 1. After eight rounds s[0] holds the block's result. Float
    // addition is not associative, so this order must stay the same as the kernel's.
    for (std::size_t stride = 128; stride > 0; stride >>= 1)
      for (std::size_t t = 0; t < stride; ++t) s[t] = combine(s[t], s[t + stride]);
    out.push_back(s[0]);
  }
  return out;
}

TEST_F(KernelTest, SharedMemoryTreeReductionWithBarriersIsExact) {
  // Describes the same reduction twice: as source text for the kernel, and as a value and a
  // function for the host.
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
  // The odd size leaves a partly filled last block. The passes shrink 1000003 values to 3907, then
  // 16, then 1, and the last block is incomplete every time.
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
    // Each round reduces the device buffer and the host copy by one pass, so both always have the
    // same length. The host size therefore also gives n and the grid for the next launch.
    while (host.size() > 1) {
      unsigned n = static_cast<unsigned>(host.size());
      unsigned grid = (n + 255) / 256;
      CUdeviceptr out = alloc(grid * 4);
      ASSERT_EQ(launch(f, grid, 1, 1, 256, 1, 1, {&in, &out, &n}), CUDA_SUCCESS);
      host = tree_pass(host, c.host_identity, c.host);
      // The input is no longer needed once the launch has run; out then takes its place as input.
      // Just one buffer is left when the loop ends, and it is freed after the comparison.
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
  // The first 20 bytes, shape, strides and offset, are what the kernel declares. Strides count
  // elements and are signed, and the order of the fields must match the kernel's struct.
  std::uint32_t shape[2];
  std::int32_t strides[2];
  std::uint32_t offset;
  // Brings the record to 32 bytes. The tests put arbitrary numbers here, since the kernel's view
  // of the record ends before them.
  std::uint32_t tail[3];
};

TEST_F(KernelTest, TiledMatrixProductMatchesNaiveLoop) {
  CUfunction f = kernel(kMatmulKernel, "matmul_kernel");
  ASSERT_NE(f, nullptr);
  // None of the sizes is a multiple of 16 (37 = 32 + 5, 45 = 32 + 13, 29 = 16 + 13), so tiles at
  // the edges are only partly filled in every direction.
  const unsigned m = 37, k = 45, n = 29;
  std::vector<float> a(m * k), b(k * n);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : a) x = dist(rng);
  for (float& x : b) x = dist(rng);
  // B is read transposed through its strides (column-major storage).
  std::vector<float> bt(k * n);
  // Element (r, c) of B is stored at c * 45 + r. The strides {1, 45} in lb describe just that, so
  // the kernel still sees a 45 x 29 matrix.
  for (unsigned r = 0; r < k; ++r)
    for (unsigned c = 0; c < n; ++c) bt[c * k + r] = b[r * n + c];
  CUdeviceptr da = upload(a), db = upload(bt), dc = alloc(m * n * 4);
  HostMatrixLayout la{{m, k}, {static_cast<int>(k), 1}, 0, {0xDEAD, 0xBEEF, 0xFFFF}};
  HostMatrixLayout lb{{k, n}, {1, static_cast<int>(k)}, 0, {7, 7, 7}};
  HostMatrixLayout lc{{m, n}, {static_cast<int>(n), 1}, 0, {0, 0, 0}};
  // Grid x runs over result columns and y over rows: (29 + 15) / 16 = 2 by (37 + 15) / 16 = 3
  // blocks of 16 x 16 threads.
  ASSERT_EQ(launch(f, (n + 15) / 16, (m + 15) / 16, 1, 16, 16, 1, {&da, &db, &dc, &la, &lb, &lc}), CUDA_SUCCESS);
  const auto c = download<float>(dc, m * n);
  for (unsigned r = 0; r < m; ++r)
    for (unsigned col = 0; col < n; ++col) {
      // mag sums the absolute values of the products. The terms have mixed signs and can cancel,
      // so an error bound taken from ref itself could become far too small.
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
  // Values from -3 to 3, and halves in b, keep every product and partial sum exact. That is why
  // the comparison below may demand equality.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) * 0.5f;
  CUdeviceptr da = upload(a), db = upload(b), dc = alloc(batch * m * n * 4);
  ASSERT_EQ(d->memset8(dc, 0, batch * m * n * 4), CUDA_SUCCESS);
  HostMatrixLayout la{{m, k}, {static_cast<int>(k), 1}, 0, {1, 2, 3}};
  HostMatrixLayout lb{{k, n}, {static_cast<int>(n), 1}, 0, {4, 5, 6}};
  HostMatrixLayout lc{{m, n}, {static_cast<int>(n), 1}, 0, {7, 8, 9}};
  // Distance in elements from one batch item to the next: 12 for a and 6 for the result. A stride
  // of 0 makes all five items use the same right-hand matrix.
  long long sa = m * k, sb = 0, sc = m * n;
  // Two launches of the batch, the second starting at item 3 (as the z-slices do).
  unsigned first = 0, second = 3;
  // Grid z is the number of items in this launch. The first covers items 0 to 2 and the second
  // items 3 and 4, with the last argument giving the item at which each one starts.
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
  // Computes one reciprocal in double, and another from the input narrowed to float, whose result
  // is narrowed again. The two exercise separate conversion paths.
  CUfunction f = kernel(R"(extern "C" __global__ void recip(const double* x, double* y, float* yf, unsigned n) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) { y[i] = 1.0 / x[i]; yf[i] = (float)(1.0 / (double)(float)x[i]); }
  })", "recip");
  ASSERT_NE(f, nullptr);
  // The extremes take different ways through the two outputs: 1e-300 has a finite double
  // reciprocal, but narrows to 0 as a float and then gives infinity. Both zeros check that the
  // sign of the infinity is kept.
  std::vector<double> x = {3.0, -7.0, 1e-300, 1e300, 0.1, 123456.789, 0.0, -0.0, 1.0 / 3.0};
  CUdeviceptr dx = upload(x), dy = alloc(x.size() * 8), dyf = alloc(x.size() * 4);
  unsigned n = static_cast<unsigned>(x.size());
  ASSERT_EQ(launch(f, 1, 1, 1, 32, 1, 1, {&dx, &dy, &dyf, &n}), CUDA_SUCCESS);
  const auto y = download<double>(dy, x.size());
  const auto yf = download<float>(dyf, x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Bits are compared so that even one unit in the last place, or the sign of a zero, counts as
    // a failure.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(y[i]), std::bit_cast<std::uint64_t>(1.0 / x[i])) << x[i];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(yf[i]),
              std::bit_cast<std::uint32_t>(static_cast<float>(1.0 / static_cast<double>(static_cast<float>(x[i])))));
  }
}

TEST_F(KernelTest, SixtyFourBitIndexingSplitsPackedFactor) {
  CUfunction f = kernel(kSplitPackedLuKernel, "split_packed_lu_kernel");
  ASSERT_NE(f, nullptr);
  // The 1369 elements take (1369 + 255) / 256 = 6 blocks. Sizes go to the kernel as 64-bit values,
  // so nn and tt must keep that width.
  const unsigned long long n = 37, total = n * n;
  std::vector<float> packed(total);
  // The added quarter means that no element equals 0 or 1. A copied element can therefore never be
  // mistaken for the constants that the split writes.
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<float>(i) + 0.25f;
  CUdeviceptr dp = upload(packed), dl = alloc(total * 4), du = alloc(total * 4);
  unsigned long long nn = n, tt = total;
  ASSERT_EQ(launch(f, static_cast<unsigned>((total + 255) / 256), 1, 1, 256, 1, 1, {&dp, &dl, &du, &nn, &tt}), CUDA_SUCCESS);
  const auto lower = download<float>(dl, total), upper = download<float>(du, total);
  for (unsigned long long r = 0; r < n; ++r)
    for (unsigned long long c = 0; c < n; ++c) {
      const std::size_t i = r * n + c;
      // The lower factor takes what is strictly below the diagonal and has ones on it; the upper
      // factor keeps the stored diagonal and everything above it.
      EXPECT_EQ(lower[i], r > c ? packed[i] : (r == c ? 1.0f : 0.0f));
      EXPECT_EQ(upper[i], r > c ? 0.0f : packed[i]);
    }
}


TEST_F(KernelTest, EverySystemKernelShapeLoads) {
  // Only compiling, loading and lookup are tested here; nothing is launched. Each module is
  // unloaded in its own round, so the count at the end must be zero.
  for (const auto& k : system_kernels()) {
    SCOPED_TRACE(k.source);
    CUmodule m = nullptr;
    EXPECT_NE(kernel(k.source, k.name.c_str(), &m), nullptr);
    if (m) {
      EXPECT_EQ(d->unload(m), CUDA_SUCCESS);
    }
  }
  EXPECT_EQ(d->counts().modules, 0u);
}

// Parameter block passed to the scan kernel by value, 48 bytes long. Field order and sizes have to
// agree with the kernel's own declaration.
struct ScanMeta {
  std::uint32_t input_shape[2];
  std::int32_t input_strides[2];
  std::int32_t output_strides[2];
  std::uint32_t pad[2];
  // The test fills the third entry with the axis in bit 0 and the reverse flag in bit 1, so axis 0
  // in reverse is 2, and the fourth entry with the number of lines.
  std::uint32_t offsets[4];
};

TEST_F(KernelTest, ScanUsesDynamicSharedMemoryAndTwoBarriers) {
  CUfunction f = kernel(kScanKernel, "scan_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned rows = 7, cols = 301;
  std::vector<float> in(rows * cols);
  // The input repeats the whole numbers from -6 to 6, so running sums stay small and exact.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(static_cast<int>(i % 13) - 6);
  CUdeviceptr din = upload(in), dout = alloc(in.size() * 4);
  CUdeviceptr din_copy = din, dout_copy = dout;
  struct Case { unsigned axis; bool reverse; };
  for (Case c : {Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.axis);
    // Axis 1 scans along the rows, giving 7 lines of 301 elements; axis 0 scans down the columns,
    // giving 301 lines of 7. One has more elements than the 64 threads of a block, the other far
    // fewer.
    const unsigned lines = c.axis == 0 ? cols : rows;
    ScanMeta meta{{rows, cols}, {static_cast<int>(cols), 1}, {static_cast<int>(cols), 1}, {0, 0},
                  {0, 0, c.axis | (c.reverse ? 2u : 0u), lines}};
    // One block handles one line. The dynamic shared memory of 256 bytes has room for one float
    // per thread.
    ASSERT_EQ(launch(f, lines, 1, 1, 64, 1, 1, {&meta, &din_copy, &dout_copy}, 4 * 64), CUDA_SUCCESS);
    const auto out = download<float>(dout, in.size());
    // small integers: every grouping of the sums is exact
    for (unsigned line = 0; line < lines; ++line) {
      const unsigned len = c.axis == 0 ? rows : cols;
      float acc = 0;
      for (unsigned s = 0; s < len; ++s) {
        // In reverse the sum starts at the far end: with 7 elements, step 0 reads and checks index
        // 6.
        const unsigned idx = c.reverse ? len - 1 - s : s;
        const unsigned at = c.axis == 0 ? idx * cols + line : line * cols + idx;
        acc += in[at];
        ASSERT_EQ(out[at], acc) << "line " << line << " position " << idx;
      }
    }
  }
}

// Parameter block for up to eight dimensions. A matrix uses the last two slots; the unused leading
// ones have extent 1 and stride 0, so they add nothing to an address.
struct MapMeta {
  std::uint32_t shape[8];
  std::int32_t a_strides[8];
  std::int32_t b_strides[8];
  std::uint32_t offsets[4];
};

TEST_F(KernelTest, MapReductionWalksStridedOperandsByValueBlock) {
  CUfunction f = kernel(kMapReductionKernel, "map_reduction_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned rows = 23, cols = 41;  // a read transposed, b with offset 3
  std::vector<float> a(rows * cols), b(rows * cols + 3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  for (float& x : a) x = dist(rng);
  for (float& x : b) x = dist(rng);
  // Strides {1, 23} read a as column-major storage, and b is row-major but starts at element 3.
  // Two different walks make a swapped stride or a lost offset visible.
  MapMeta meta{{1, 1, 1, 1, 1, 1, rows, cols},
               {0, 0, 0, 0, 0, 0, 1, static_cast<int>(rows)},
               {0, 0, 0, 0, 0, 0, static_cast<int>(cols), 1},
               {0, 3, 0, rows * cols}};
  // 23 * 41 = 943 elements need 4 blocks, of which the last has only 175 elements to reduce.
  const unsigned n = rows * cols, grid = (n + 255) / 256;
  CUdeviceptr da = upload(a), db = upload(b), dp = alloc(grid * 4);
  ASSERT_EQ(launch(f, grid, 1, 1, 256, 1, 1, {&meta, &da, &db, &dp}, 1024), CUDA_SUCCESS);
  const auto partials = download<float>(dp, grid);
  for (unsigned g = 0; g < grid; ++g) {
    float expect = 0.0f;
    // Each block yields the largest absolute value of both operands over its own 256 logical
    // positions. For i = 300, r = 7 and c = 13, so a is read at 13 * 23 + 7 = 306 and b at 3 + 300
    // = 303.
    for (unsigned i = g * 256; i < std::min(n, g * 256 + 256); ++i) {
      const unsigned r = i / cols, c = i % cols;
      expect = std::max({expect, std::fabs(a[c * rows + r]), std::fabs(b[3 + r * cols + c])});
    }
    EXPECT_EQ(partials[g], expect) << g;
  }
}

// Like the block above, with strides for the output as well. All strides are signed, which lets an
// operand be walked backwards from its offset.
struct StridedMeta {
  std::uint32_t shape[8];
  std::int32_t a_strides[8];
  std::int32_t b_strides[8];
  std::int32_t out_strides[8];
  std::uint32_t offsets[4];
};
// Four arrays of eight 4-byte values plus four offsets make 128 + 16 = 144 bytes. The block is
// passed as raw bytes, so a changed field would shift everything behind it.
static_assert(sizeof(StridedMeta) == 144);

TEST_F(KernelTest, StridedCopyTransposesWithNegativeStrides) {
  CUfunction f = kernel(kStridedKernel, "unary_strided_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned rows = 19, cols = 33;
  std::vector<float> in(rows * cols);
  // The value is the element's position, so a mismatch shows directly which element was read.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  // read rows bottom-up (negative row stride from the last row), columns as stored
  StridedMeta meta{{1, 1, 1, 1, 1, 1, rows, cols},
                   {0, 0, 0, 0, 0, 0, -static_cast<int>(cols), 1},
                   {},
                   {0, 0, 0, 0, 0, 0, 1, static_cast<int>(rows)},
                   {(rows - 1) * cols, 0, 0, rows * cols}};
  CUdeviceptr din = upload(in), dout = alloc(in.size() * 4);
  ASSERT_EQ(launch(f, (rows * cols + 255) / 256, 1, 1, 256, 1, 1, {&meta, &din, &dout}), CUDA_SUCCESS);
  const auto out = download<float>(dout, in.size());
  // Reading starts at element 18 * 33 = 594 and moves back 33 per row, so output row index 0 comes
  // from input row 18. The output strides {1, 19} store the result transposed.
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < cols; ++c) ASSERT_EQ(out[c * rows + r], in[(rows - 1 - r) * cols + c]);
}

TEST_F(KernelTest, KroneckerProductWithPaddedLayouts) {
  CUfunction f = kernel(kKronKernel, "kron_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned p = 2, q = 3, r = 4, s = 5;
  std::vector<float> a(p * q), b(r * s);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i + 1);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) * 0.5f;
  HostMatrixLayout la{{p, q}, {static_cast<int>(q), 1}, 0, {0, 0, 0}};
  HostMatrixLayout lb{{r, s}, {static_cast<int>(s), 1}, 0, {0, 0, 0}};
  // The result has p * r = 8 rows and q * s = 15 columns, which a single block of 16 x 16 threads
  // covers.
  HostMatrixLayout lo{{p * r, q * s}, {static_cast<int>(q * s), 1}, 0, {0, 0, 0}};
  CUdeviceptr da = upload(a), db = upload(b), dout = alloc(p * q * r * s * 4);
  ASSERT_EQ(launch(f, 1, 1, 1, 16, 16, 1, {&da, &db, &dout, &la, &lb, &lo}), CUDA_SUCCESS);
  const auto out = download<float>(dout, p * q * r * s);
  // One element worked out by hand guards against an error shared by the kernel and the general
  // formula below: 5 / 4 = 1 and 7 / 5 = 1 select a = 5, the remainders 1 and 2 select b = 3.5,
  // and the product is 17.5.
  EXPECT_EQ(out[5 * q * s + 7], a[1 * q + 1] * b[1 * s + 2]);  // out[5][7] = lhs[1][1] * rhs[1][2]
  for (unsigned i = 0; i < p * r; ++i)
    for (unsigned j = 0; j < q * s; ++j) ASSERT_EQ(out[i * q * s + j], a[(i / r) * q + j / s] * b[(i % r) * s + j % s]);
}

// Parameter block of 32 bytes. The tolerance sits directly behind the offset, and the padding
// fills the rest.
struct RankMeta {
  std::uint32_t shape[2];
  std::int32_t strides[2];
  std::uint32_t offset;
  float tolerance;
  std::uint32_t pad[2];
};

TEST_F(KernelTest, SingleThreadEliminationGivesRankAndDeterminant) {
  CUfunction f = kernel(kMatrixPropertiesKernel, "matrix_properties_kernel");
  ASSERT_NE(f, nullptr);
  struct Case { std::vector<float> m; unsigned n; unsigned rank; double det; };
  // The first matrix is tridiagonal with determinant 85. The second starts with a zero, so
  // elimination must exchange rows, and has determinant -2. In the third, row two is twice row
  // one, which leaves rank 2 and determinant 0.
  const Case cases[] = {
      {{2, 1, 0, 0, 1, 3, 1, 0, 0, 1, 4, 1, 0, 0, 1, 5}, 4, 4, 2 * (3 * (4 * 5 - 1) - 1 * 5) - 1 * (1 * (4 * 5 - 1))},
      {{0, 1, 2, 1, 0, 3, 4, -3, 8}, 3, 3, 0 * (0 * 8 + 9) - 1 * (8 - 12) + 2 * (-3 - 0)},
      {{1, 2, 3, 2, 4, 6, 1, 0, 1}, 3, 2, 0.0},
  };
  for (const Case& c : cases) {
    // The input is uploaded once and serves both tolerances, with a separate buffer handed over as
    // working space.
    CUdeviceptr in = upload(c.m), scratch = alloc(c.m.size() * 4), rank = alloc(4), det = alloc(4);
    // The rank's tolerance, 2^-18 per accepted pivot (complete pivoting), and zero
    // (pivoting by rows): the same rank and determinant.
    for (float tolerance : {0x1p-18f, 0.0f}) {
      RankMeta meta{{c.n, c.n}, {static_cast<int>(c.n), 1}, 0, tolerance, {0, 0}};
      ASSERT_EQ(launch(f, 1, 1, 1, 1, 1, 1, {&meta, &in, &scratch, &rank, &det}), CUDA_SUCCESS);
      EXPECT_EQ(download<std::uint32_t>(rank, 1)[0], c.rank);
      // The allowed error grows with the determinant but not below 1e-4: about 0.0085 for 85, and
      // still 1e-4 for the singular matrix, where a purely relative bound would be zero.
      EXPECT_NEAR(download<float>(det, 1)[0], c.det, 1e-4 * std::max(1.0, std::fabs(c.det)));  // a few f32 roundings
    }
  }
}

TEST_F(KernelTest, SparseGatherMatchesHostProduct) {
  CUfunction f = kernel(kSpmvKernel, "spmv_kernel");
  ASSERT_NE(f, nullptr);
  const unsigned rows = 300, cols = 50;
  std::vector<float> values, x(cols);
  // Row r owns the entries from row_ptr[r] up to, but not including, row_ptr[r + 1]. The leading 0
  // makes this hold for the first row, and there is always one pointer more than there are rows.
  std::vector<std::uint32_t> col_idx, row_ptr{0};
  std::mt19937 rng(9);
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned c = 0; c < cols; ++c)
      if (rng() % 7 == 0) { values.push_back(static_cast<float>(rng() % 9) - 4.0f); col_idx.push_back(c); }
    // Written after the row's entries, so it marks where the row ends. An empty row repeats the
    // previous value, and its result must be 0.
    row_ptr.push_back(static_cast<std::uint32_t>(values.size()));
  }
  for (unsigned c = 0; c < cols; ++c) x[c] = static_cast<float>(c % 5);
  CUdeviceptr dv = upload(values), dc = upload(col_idx), dr = upload(row_ptr), dx = upload(x), dy = alloc(rows * 4);
  unsigned n = rows;
  ASSERT_EQ(launch(f, (rows + 255) / 256, 1, 1, 256, 1, 1, {&dv, &dc, &dr, &dx, &dy, &n}), CUDA_SUCCESS);
  const auto y = download<float>(dy, rows);
  for (unsigned r = 0; r < rows; ++r) {
    float acc = 0;  // small integers: exact
    for (unsigned i = row_ptr[r]; i < row_ptr[r + 1]; ++i) acc += values[i] * x[col_idx[i]];
    ASSERT_EQ(y[r], acc) << r;
  }
}

TEST_F(KernelTest, ThreadsThatExitDoNotHoldTheBarrier) {
  // Threads from active upward return before the barrier. The other 100 must still be released,
  // although 156 threads of the block never arrive; a barrier that counted all 256 would wait
  // forever.
  CUfunction f = kernel(R"(extern "C" __global__ void early_exit(const float* in, float* out, unsigned active) {
    __shared__ float s[256];
    unsigned t = threadIdx.x;
    if (t >= active) return;
    s[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    if (t == 0) { float acc = 0.0f; for (unsigned i = 0; i < active; ++i) acc += s[i]; out[blockIdx.x] = acc; }
  })", "early_exit");
  ASSERT_NE(f, nullptr);
  std::vector<float> in(3 * 256);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 256);
  CUdeviceptr din = upload(in), dout = alloc(3 * 4);
  unsigned active = 100;
  ASSERT_EQ(launch(f, 3, 1, 1, 256, 1, 1, {&din, &dout, &active}), CUDA_SUCCESS);
  ASSERT_EQ(d->stream_sync(nullptr), CUDA_SUCCESS);
  // Each block receives the numbers 0 to 255 and adds up the first 100 of them, so all three
  // results are 4950.
  for (float v : download<float>(dout, 3)) EXPECT_EQ(v, 99.0f * 100.0f / 2.0f);
}

TEST_F(KernelTest, HouseholderBlocksReduceWithBarriersAndReturnAsAWhole) {
  CUfunction f = kernel(kHouseholderKernel, "householder_kernel");
  ASSERT_NE(f, nullptr);
  // one reflector v = e0 + e1 with beta 1 applied to columns 1..3 of a 3x4 matrix
  const unsigned rows = 3, cols = 4;
  std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> v = {1, 1, 0};
  // beta = 1 reduces the update of a column to subtracting v times the dot product of v with that
  // column.
  struct Reflector { std::uint32_t offset; float beta; } refl{0, 1.0f};
  struct HhMeta { std::uint32_t panel_rows, reflector_count, trail_cols, matrix_cols, k, pad[3]; } meta{rows, 1, 3, cols, 0, {0, 0, 0}};
  CUdeviceptr dv = upload(v), da = upload(a), dr = upload(&refl, sizeof refl);
  // four blocks: the last one's column is past the matrix and returns at once
  ASSERT_EQ(launch(f, 4, 1, 1, 256, 1, 1, {&dv, &da, &dr, &meta}), CUDA_SUCCESS);
  const auto out = download<float>(da, a.size());
  for (unsigned c = 0; c < cols; ++c) {
    // Column 0 lies before the trailing columns and must stay as it was. In column 1 the dot
    // product is 2 + 6 = 8, so 2, 6, 10 become -6, -2, 10; the last row never changes because v
    // ends in 0.
    const float dot = c == 0 ? 0.0f : a[c] + a[cols + c];
    for (unsigned r = 0; r < rows; ++r) EXPECT_EQ(out[r * cols + c], a[r * cols + c] - v[r] * dot) << r << "," << c;
  }
}


// Integer forms whose PTX semantics differ from naive host C++ (wrapping, shift
// clamping, funnel shifts, high products, signed division).
TEST_F(KernelTest, IntegerArithmeticFollowsPtxSemantics) {
  CUfunction f = kernel(R"(extern "C" __global__ void ints(const int* a, const int* b, int* out, unsigned n) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    int x = a[i], y = b[i];
    unsigned ux = (unsigned)x, uy = (unsigned)y;
    int* o = out + 8 * i;
    o[0] = y != 0 ? x / y : 0;
    o[1] = y != 0 ? x % y : 0;
    o[2] = (int)__funnelshift_l(ux, uy, (unsigned)y);
    o[3] = (int)__funnelshift_r(ux, uy, (unsigned)y);
    o[4] = (int)__umulhi(ux, uy);
    o[5] = __mulhi(x, y);
    o[6] = (int)(ux * uy + 7u);
    o[7] = (int)((long long)x * (long long)y >> 17);
  })", "ints");
  ASSERT_NE(f, nullptr);
  // The pairs aim at edge cases: signs in division, INT32_MIN by -1, shift counts of 31 and above,
  // large products, and a zero divisor, for which the kernel writes 0 instead of dividing.
  const std::vector<int> a = {7, -7, INT32_MIN, 123456789, -1, 0x7FFFFFFF, 5, -100};
  const std::vector<int> b = {2, 2, -1, -98765, 33, 31, 0, 7};
  CUdeviceptr da = upload(a), db = upload(b), dout = alloc(a.size() * 8 * 4);
  unsigned n = static_cast<unsigned>(a.size());
  ASSERT_EQ(launch(f, 1, 1, 1, 32, 1, 1, {&da, &db, &dout, &n}), CUDA_SUCCESS);
  const auto out = download<int>(dout, a.size() * 8);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Widened to 64 bits so that the host neither overflows in the products nor traps on INT32_MIN
    // / -1. That quotient is 2147483648 and wraps back to INT32_MIN when it is cast.
    const std::int64_t x = a[i], y = b[i];
    const std::uint32_t ux = static_cast<std::uint32_t>(a[i]), uy = static_cast<std::uint32_t>(b[i]);
    // The funnel shifts treat y as the upper and x as the lower half of one 64-bit value. The left
    // shift returns the upper word and the right shift the lower one. For x = -1, y = 33 the shift
    // is 1 and the results are 67 and -1.
    const std::uint64_t pair = (static_cast<std::uint64_t>(uy) << 32) | ux;
    const unsigned sh = uy & 31;  // the intrinsics take the shift modulo 32
    const int expect[8] = {
        y == 0 ? 0 : static_cast<int>(static_cast<std::int32_t>(y == -1 ? static_cast<std::uint32_t>(-x) : x / y)),
        y == 0 || y == -1 ? 0 : static_cast<int>(x % y),
        static_cast<int>(static_cast<std::uint32_t>((pair << sh) >> 32)),
        static_cast<int>(static_cast<std::uint32_t>(pair >> sh)),
        static_cast<int>(static_cast<std::uint32_t>((static_cast<std::uint64_t>(ux) * uy) >> 32)),
        static_cast<int>((x * y) >> 32),
        static_cast<int>(ux * uy + 7u),
        static_cast<int>((x * y) >> 17),
    };
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[i * 8 + k], expect[k]) << "case " << i << " result " << k;
  }
}

TEST_F(KernelTest, AnEmptyKernelRuns) {
  // An empty body decodes to no constants, whose null data no copy may see.
  CUfunction empty = kernel(R"(extern "C" __global__ void nothing() {})", "nothing");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(launch(empty, 2, 1, 1, 32, 1, 1, {}), CUDA_SUCCESS);
  // A fault while running would only show at a sync, so the successful launch alone does not prove
  // that the kernel ran.
  EXPECT_EQ(d->ctx_sync(), CUDA_SUCCESS);
}

TEST_F(KernelTest, ModuleVariablesStartFromTheirInitialiserOrZero) {
  // A variable without an initialiser carries no init bytes (null data) and starts at zero.
  CUfunction read = kernel(R"(__device__ float zeroed[4];
__device__ float given[2] = {1.5f, -2.0f};
extern "C" __global__ void read(float* out) {
  out[threadIdx.x] = threadIdx.x < 4 ? zeroed[threadIdx.x] : given[threadIdx.x - 4];
})", "read");
  ASSERT_NE(read, nullptr);
  CUdeviceptr out = alloc(6 * sizeof(float));
  // Six threads read one value each: threads 0 to 3 the array without an initialiser, threads 4
  // and 5 the initialised one at index 0 and 1.
  EXPECT_EQ(launch(read, 1, 1, 1, 6, 1, 1, {&out}), CUDA_SUCCESS);
  EXPECT_EQ(download<float>(out, 6), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 1.5f, -2.0f}));
  d->free(out);
}

}  // namespace
}  // namespace standin_test
