// The decomposition kernels on the real device, each through the pass that launches it:
// every pipeline compiles, GEMM and SYRK against f64 loops (and the parts they must not
// touch), the packed-LU split and the identity fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <utility>

#include "decomp_fixture.hpp"
#include "dravent_wgpu/application/decomposition/cholesky.hpp"
#include "dravent_wgpu/application/decomposition/kernels.hpp"
#include "dravent_wgpu/application/decomposition/lu.hpp"
#include "dravent_wgpu/application/decomposition/qr.hpp"
#include "dravent_wgpu/application/matrix_power.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"

namespace dravent_wgpu::application::decomposition {
namespace {

using namespace decomp_testing;
using dravent_core::domain::decomposition::blocked::GemmArgs;
using dravent_core::domain::decomposition::blocked::SyrkArgs;

TEST(DecompositionKernels, EveryPipelineCompilesUnderItsOwnKey) {
  const WebgpuDeviceContext ctx = fresh_device();
  struct Entry {
    PipelineKey key;
    std::string_view label;
    SharedPipeline (*get)(const WebgpuDeviceContext&, const PipelineKey&, std::string_view);
  };
  const std::vector<Entry> entries{
      {f32_key(kernel_ids::kSplitPackedLu, 256), kSplitPackedLuLabel, split_packed_lu_pipeline},
      {f32_key(kernel_ids::kStrictUpperZero, 256), kStrictUpperZeroLabel, strict_upper_zero_pipeline},
      {f32_key(kernel_ids::kRegionCopy, 0), kRegionGatherLabel, region_gather_pipeline},
      {f32_key(kernel_ids::kRegionCopy, 1), kRegionScatterLabel, region_scatter_pipeline},
  };
  std::set<std::uint64_t> identities;
  for (const auto& e : entries) {
    SCOPED_TRACE(std::string(e.label));
    const SharedPipeline first = e.get(ctx, e.key, e.label);
    ASSERT_TRUE(first && first->raw);
    EXPECT_EQ(e.get(ctx, e.key, e.label), first);  // compiled once
    EXPECT_TRUE(has_pipeline(ctx, e.key));
    identities.insert(e.key.kernel_id.second);
  }
  EXPECT_EQ(cached_pipelines(ctx), entries.size());
  // Gather and scatter share one identity; every other kernel has its own, and none is
  // the identity of a product kernel.
  EXPECT_EQ(identities.size(), entries.size() - 1);
  for (auto other : {application::kernel_ids::kMatmul, application::kernel_ids::kMatrixIdentity})
    EXPECT_FALSE(identities.contains(other.second));
}

TEST(DecompositionKernels, QFormationAndMatrixPowerShareTheIdentityPipeline) {
  const WebgpuDeviceContext ctx = fresh_device();
  auto q = webgpu_fill_identity(ctx, dense(3, 3));
  ASSERT_TRUE(q) << text(q.error());
  EXPECT_EQ(cached_pipelines(ctx), 1u);
  const WgpuMatrix target{upload(std::vector<float>(4, 5.0f), ctx), dense(2, 2)};
  ASSERT_TRUE(application::webgpu_fill_identity(ctx, target));
  EXPECT_EQ(cached_pipelines(ctx), 1u);
  EXPECT_TRUE(has_pipeline(ctx, f32_key(application::kernel_ids::kMatrixIdentity, 16)));
}

TEST(IdentityFill, DiagonalOnesThroughTheLayout) {
  auto one = webgpu_fill_identity(device(), dense(1, 1));
  ASSERT_TRUE(one) << text(one.error());
  EXPECT_EQ(download(*one), std::vector<float>{1.0f});
  auto wide = webgpu_fill_identity(device(), dense(2, 3));
  ASSERT_TRUE(wide);
  EXPECT_EQ(download(*wide), (std::vector<float>{1, 0, 0, 0, 1, 0}));
  // 17 × 17 crosses a 16 × 16 tile edge in both directions.
  auto big = webgpu_fill_identity(device(), dense(17, 17));
  ASSERT_TRUE(big);
  EXPECT_EQ(download(*big), identity(17));
  for (auto shape : {std::pair<std::uint64_t, std::uint64_t>{0, 4}, {4, 0}, {0, 0}}) {
    auto empty = webgpu_fill_identity(device(), dense(shape.first, shape.second));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->len, 0u);
  }
}

TEST(IdentityFill, RefusesLayoutsItCannotHold) {
  const nusk::Layout2 huge{{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {1, 1}, 0};
  auto product = webgpu_fill_identity(device(), huge);
  ASSERT_FALSE(product);
  EXPECT_EQ(
      text(product.error()),
      "kernel dispatch failed: layout rejected: Arithmetic overflow in layout calculations: layout shape product");
  // Strides that reach past rows·cols elements would write outside the new buffer.
  auto outside = webgpu_fill_identity(device(), nusk::Layout2{{2, 2}, {4, 1}, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(text(outside.error()),
            "kernel dispatch failed: layout rejected: Storage error: storage length 4 does not cover layout physical "
            "offsets 0..=5");
}

// A matrix with a distinct value in every slot, so a write to the wrong slot shows.
std::vector<float> numbered(std::uint64_t count, float scale) {
  std::vector<float> v(count);
  for (std::uint64_t i = 0; i < count; ++i) v[i] = scale * std::sin(float(i) * 0.7f + 0.3f);
  return v;
}

TEST(GemmUpdate, SubtractsTheProductInsideItsViewsOnly) {
  // A (m × k), B (k × n) and C (m × n) are windows of larger row-major matrices, with k
  // not a multiple of 16 and m, n across a tile edge.
  const std::uint64_t m = 17, n = 19, k = 21;
  const std::uint64_t sa = 25, sb = 23, sc = 22;
  const std::uint64_t oa = 3, ob = sb + 1, oc = 2 * sc + 2;
  const auto a = numbered(oa + m * sa, 1.0f);
  const auto b = numbered(ob + k * sb, 0.5f);
  const auto c = numbered(oc + m * sc, 2.0f);
  const WgpuBuffer da = upload(a), db = upload(b);
  WgpuBuffer dc = upload(c);
  GemmArgs<WgpuBuffer> args{{&da, oa, sa}, {&db, ob, sb}, {&dc, oc, sc}, m, k, n};
  ASSERT_TRUE(webgpu_gemm_update(device(), args));

  std::vector<float> av, bv;
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t t = 0; t < k; ++t) av.push_back(a[oa + i * sa + t]);
  for (std::uint64_t t = 0; t < k; ++t)
    for (std::uint64_t j = 0; j < n; ++j) bv.push_back(b[ob + t * sb + j]);
  const Product ab = product(av, bv, m, k, n);
  const auto got = download(dc);
  std::vector<bool> inside(c.size(), false);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t at = oc + i * sc + j;
      inside[at] = true;
      // k products and k sums, each rounded within 2^-24 of Σ|a||b| (plus the final
      // subtraction): (k + 2)·2^-23 leaves a factor of two.
      const double tol = double(k + 2) * kEps * (ab.magnitude[i * n + j] + std::fabs(c[at]));
      ASSERT_NEAR(got[at], double(c[at]) - ab.value[i * n + j], tol) << i << ", " << j;
    }
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!inside[i]) {
      ASSERT_EQ(got[i], c[i]) << "outside C at " << i;
    }
  EXPECT_EQ(download(da), a);
  EXPECT_EQ(download(db), b);
}

TEST(GemmUpdate, OneBufferForAllThreeViewsAsTheBlockedLuBindsIt) {
  // The LU update after a 3-column block of a 7 × 7 matrix: C = rows/cols 3.., A = L21,
  // B = U12, all in one buffer.
  const std::uint64_t n = 7, kb = 3, m2 = n - kb;
  const auto a = numbered(n * n, 1.0f);
  WgpuBuffer d = upload(a);
  GemmArgs<WgpuBuffer> args{{&d, kb * n, n}, {&d, kb, n}, {&d, kb * n + kb, n}, m2, kb, m2};
  ASSERT_TRUE(webgpu_gemm_update(device(), args));
  const auto got = download(d);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double want = a[i * n + j];
      double mag = std::fabs(want);
      if (i >= kb && j >= kb)
        for (std::uint64_t t = 0; t < kb; ++t) {
          want -= double(a[i * n + t]) * a[t * n + j];
          mag += std::fabs(double(a[i * n + t]) * a[t * n + j]);
        }
      ASSERT_NEAR(got[i * n + j], want, 5 * kEps * mag) << i << ", " << j;
      if (i < kb || j < kb) {
        ASSERT_EQ(got[i * n + j], a[i * n + j]);
      }
    }
}

TEST(GemmUpdate, TransposedViewsEdgeTilesAndLongInnerDimensions) {
  // Views with a column stride (a transposed operand is read in place), outputs across
  // several 64 × 64 tiles with edge tiles, and an inner dimension over one pass's slice
  // of 65,536, whose second pass subtracts its own sum.
  struct Case {
    std::uint64_t m, k, n;
    bool a_transposed, b_transposed;
  };
  const std::vector<Case> cases{
      {70, 21, 130, true, false}, {65, 64, 63, false, true}, {1, 1, 1, true, true}, {3, 70'000, 2, true, false}};
  std::uint32_t seed = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.k << " x " << c.n);
    const auto a = numbered(c.m * c.k, 1.0f + 0.01f * float(seed++));
    const auto b = numbered(c.k * c.n, 0.5f + 0.01f * float(seed++));
    const auto cv = numbered(c.m * c.n, 2.0f);
    const WgpuBuffer da = upload(a), db = upload(b);
    WgpuBuffer dc = upload(cv);
    // Stored transposed: element (r, t) of A at t·m + r.
    auto a_at = [&](std::uint64_t r, std::uint64_t t) { return c.a_transposed ? a[t * c.m + r] : a[r * c.k + t]; };
    auto b_at = [&](std::uint64_t t, std::uint64_t j) { return c.b_transposed ? b[j * c.k + t] : b[t * c.n + j]; };
    GemmArgs<WgpuBuffer> args;
    args.a = c.a_transposed ? decltype(args.a){&da, 0, 1, c.m} : decltype(args.a){&da, 0, c.k};
    args.b = c.b_transposed ? decltype(args.b){&db, 0, 1, c.k} : decltype(args.b){&db, 0, c.n};
    args.c = {&dc, 0, c.n};
    args.m = c.m;
    args.k = c.k;
    args.n = c.n;
    ASSERT_TRUE(webgpu_gemm_update(device(), args));
    const auto got = download(dc);
    // Blocks of 256 terms, their partials added in order, one partial per pass slice:
    // (256 + k/256 + a few) roundings of the magnitude.
    const double terms = 256.0 + double(c.k) / 256.0 + 4.0;
    for (std::uint64_t i = 0; i < c.m; ++i)
      for (std::uint64_t j = 0; j < c.n; ++j) {
        double want = cv[i * c.n + j], mag = std::fabs(want);
        for (std::uint64_t t = 0; t < c.k; ++t) {
          want -= double(a_at(i, t)) * b_at(t, j);
          mag += std::fabs(double(a_at(i, t)) * b_at(t, j));
        }
        ASSERT_NEAR(got[i * c.n + j], want, terms * kEps * mag) << i << ", " << j;
      }
  }
}

TEST(GemmUpdate, SubtractsEachSliceSummedInBlocksBitForBit) {
  // Updates whose inner dimension is split across lanes or workgroups: the small-output
  // kernel (17 × 17, a one-row output) and the tile with its blocks side by side
  // (60 × 60, 65 × 65), within one slice and over two, and updates past whole 64 × 64
  // tiles, whose strips run as small outputs of their own (130 × 97, 100 × 129). Each
  // block is a running f32 sum from zero of rounded products, each slice the sum from
  // zero of its block sums, and each slice's sum is subtracted from c in turn.
  struct Case {
    std::uint64_t m, k, n;
  };
  std::uint32_t seed = 40;
  for (const auto& c : std::vector<Case>{{17, 70'000, 17}, {1, 300, 100}, {60, 600, 60}, {65, 70'000, 65},
                                         {130, 300, 97}, {100, 70'000, 129}}) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.k << " x " << c.n);
    const auto a = random_values(c.m * c.k, -1, 1, seed++);
    const auto b = random_values(c.k * c.n, -1, 1, seed++);
    const auto cv = random_values(c.m * c.n, -4, 4, seed++);
    const WgpuBuffer da = upload(a), db = upload(b);
    WgpuBuffer dc = upload(cv);
    const GemmArgs<WgpuBuffer> args{{&da, 0, c.k}, {&db, 0, c.n}, {&dc, 0, c.n}, c.m, c.k, c.n};
    ASSERT_TRUE(webgpu_gemm_update(device(), args));
    const auto got = download(dc);
    for (std::uint64_t i = 0; i < c.m; ++i)
      for (std::uint64_t j = 0; j < c.n; ++j) {
        float want = cv[i * c.n + j];
        for (std::uint64_t s = 0; s < c.k; s += 65'536) {
          float slice = 0.0f;
          for (std::uint64_t t0 = s; t0 < std::min(c.k, s + 65'536); t0 += 256) {
            float block = 0.0f;
            for (std::uint64_t t = t0; t < std::min(c.k, t0 + 256); ++t) {
              const float term = a[i * c.k + t] * b[t * c.n + j];
              block = block + term;
            }
            slice = slice + block;
          }
          want = want - slice;
        }
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i * c.n + j]), std::bit_cast<std::uint32_t>(want))
            << i << ", " << j << ": " << got[i * c.n + j] << " against " << want;
      }
  }
}

TEST(GemmUpdate, EmptyShapesSubmitNothingAndOversizedFieldsAreNamed) {
  WgpuBuffer d = upload(std::vector<float>{1, 2, 3, 4});
  for (auto [m, k, n] : {std::tuple{0u, 2u, 2u}, {2u, 0u, 2u}, {2u, 2u, 0u}}) {
    GemmArgs<WgpuBuffer> args{{&d, 0, 2}, {&d, 0, 2}, {&d, 0, 2}, m, k, n};
    ASSERT_TRUE(webgpu_gemm_update(device(), args));
  }
  EXPECT_EQ(download(d), (std::vector<float>{1, 2, 3, 4}));

  const std::uint64_t big = std::uint64_t{1} << 32;
  struct Case {
    GemmArgs<WgpuBuffer> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{&d, 0, 1}, {&d, 0, 1}, {&d, 0, 1}, big, 1, 1}, "GEMM m 4294967296 exceeds u32"},
      {{{&d, 0, 1}, {&d, 0, 1}, {&d, 0, 1}, 1, 1, big}, "GEMM n 4294967296 exceeds u32"},
      {{{&d, 0, 1}, {&d, 0, 1}, {&d, 0, 1}, 1, big, 1}, "GEMM k 4294967296 exceeds u32"},
      {{{&d, 0, big}, {&d, 0, big}, {&d, 0, big}, 1, 1, 1}, "GEMM C row stride 4294967296 exceeds u32"},
      {{{&d, 0, big}, {&d, 0, 1}, {&d, 0, 1}, 1, 1, 1}, "GEMM A row stride 4294967296 exceeds u32"},
      {{{&d, 0, 1}, {&d, 0, big}, {&d, 0, 1}, 1, 1, 1}, "GEMM B row stride 4294967296 exceeds u32"},
      {{{&d, big, 1}, {&d, big, 1}, {&d, big, 1}, 1, 1, 1}, "GEMM C offset 4294967296 exceeds u32"},
      {{{&d, big, 1}, {&d, 0, 1}, {&d, 0, 1}, 1, 1, 1}, "GEMM A offset 4294967296 exceeds u32"},
      {{{&d, 0, 1}, {&d, big, 1}, {&d, 0, 1}, 1, 1, 1}, "GEMM B offset 4294967296 exceeds u32"},
  };
  for (const auto& c : cases) {
    auto r = webgpu_gemm_update(device(), c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(text(r.error()), "kernel dispatch failed: " + c.message);
  }
}

TEST(SyrkUpdate, UpdatesTheLowerTriangleOfTheTrailingBlockOnly) {
  // After a 20-column panel of a 53 × 53 matrix the trailing block is 33 × 33 inside one
  // 64 × 64 tile; after the second 64-column panel of 300 × 300 it is 172 × 172, three
  // tile rows whose diagonal tiles are cut along the diagonal and whose upper tiles are
  // not run at all.
  struct Case {
    std::uint64_t n, k0, kb;
  };
  for (const auto& c : std::vector<Case>{{53, 0, 20}, {300, 64, 64}}) {
    SCOPED_TRACE(::testing::Message() << "n = " << c.n);
    const std::uint64_t n = c.n, k0 = c.k0, kb = c.kb, k1 = k0 + kb, dim = n - k1;
    const auto a = numbered(n * n, 1.0f);
    const WgpuBuffer d = upload(a);
    ASSERT_TRUE(webgpu_syrk_update(device(), d, SyrkArgs{dim, n, k1 * n + k1, kb, k1 * n + k0, n}));
    const auto got = download(d);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        const float before = a[i * n + j];
        if (i < k1 || j < k1 || j > i) {
          ASSERT_EQ(got[i * n + j], before) << "outside the lower trailing triangle at " << i << ", " << j;
          continue;
        }
        double want = before, mag = std::fabs(before);
        for (std::uint64_t t = k0; t < k1; ++t) {
          want -= double(a[i * n + t]) * a[j * n + t];
          mag += std::fabs(double(a[i * n + t]) * a[j * n + t]);
        }
        // kb products and kb + 1 sums, each within 2^-24 of the magnitude.
        ASSERT_NEAR(got[i * n + j], want, double(kb + 2) * kEps * mag) << i << ", " << j;
      }
  }
}

TEST(SyrkPass, FieldsThatDoNotFitAreNamedInOrder) {
  const WgpuBuffer d = upload(std::vector<float>{1, 2, 3, 4});
  const std::uint64_t big = std::uint64_t{1} << 32;
  struct Case {
    nusk::Layout2 trailing;
    std::uint64_t panel_cols, panel_offset, panel_stride;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{big, 1}, {1, 1}, 0}, 1, 0, 1, "SYRK row count 4294967296 exceeds u32"},
      {{{1, big}, {1, 1}, 0}, 1, 0, 1, "SYRK col count 4294967296 exceeds u32"},
      {{{1, 1}, {-2, 1}, 0}, 1, 0, 1, "SYRK row stride -2 exceeds u32"},
      {{{1, 1}, {1, std::int64_t{1} << 32}, 0}, 1, 0, 1, "SYRK col stride 4294967296 exceeds u32"},
      {{{1, 1}, {1, 1}, big}, 1, 0, 1, "SYRK offset 4294967296 exceeds u32"},
      {{{1, 1}, {1, 1}, 0}, big, 0, 1, "SYRK panel cols 4294967296 exceeds u32"},
      {{{1, 1}, {1, 1}, 0}, 1, big, 1, "SYRK panel offset 4294967296 exceeds u32"},
      {{{1, 1}, {1, 1}, 0}, 1, 0, big, "SYRK panel stride 4294967296 exceeds u32"},
  };
  for (const auto& c : cases) {
    infrastructure::CommandStream stream = infrastructure::open_command_stream(device());
    auto r = encode_syrk_pass(device(), stream, d, c.trailing, c.panel_cols, c.panel_offset, c.panel_stride);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(text(r.error()), "kernel dispatch failed: " + c.message);
    EXPECT_TRUE(stream.retained.empty());
  }
  // Nothing to do: nothing recorded.
  infrastructure::CommandStream stream = infrastructure::open_command_stream(device());
  ASSERT_TRUE(encode_syrk_pass(device(), stream, d, {{0, 0}, {1, 1}, 0}, 3, 0, 1));
  EXPECT_TRUE(stream.retained.empty());
}

TEST(SplitPackedLu, UnitLowerAndUpperParts) {
  auto one = webgpu_split_packed_lu(device(), upload(std::vector<float>{-2.5f}), 1);
  ASSERT_TRUE(one) << text(one.error());
  EXPECT_EQ(download(one->first), std::vector<float>{1.0f});
  EXPECT_EQ(download(one->second), std::vector<float>{-2.5f});

  // 17 × 17 = 289 elements: two workgroups.
  const std::uint64_t n = 17;
  const auto packed = numbered(n * n, 3.0f);
  auto split = webgpu_split_packed_lu(device(), upload(packed), n);
  ASSERT_TRUE(split);
  const auto lower = download(split->first), upper = download(split->second);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const float v = packed[i * n + j];
      EXPECT_EQ(lower[i * n + j], i > j ? v : (i == j ? 1.0f : 0.0f)) << i << ", " << j;
      EXPECT_EQ(upper[i * n + j], i <= j ? v : 0.0f) << i << ", " << j;
    }

  auto empty = webgpu_split_packed_lu(device(), upload(std::vector<float>{}), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first.len, 0u);
  EXPECT_EQ(empty->second.len, 0u);
}

TEST(SplitPackedLu, Refusals) {
  auto short_buffer = webgpu_split_packed_lu(device(), upload(std::vector<float>(8, 1.0f)), 3);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(text(short_buffer.error()), "host length 9 does not match device buffer length 8");
  auto overflow = webgpu_split_packed_lu(device(), upload(std::vector<float>{1}), std::uint64_t{1} << 32);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(text(overflow.error()),
            "kernel dispatch failed: packed LU dimension 4294967296 overflows an element count");
  const WebgpuDeviceContext other = fresh_device();
  auto foreign = webgpu_split_packed_lu(device(), upload(std::vector<float>{1}, other), 1);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(text(foreign.error()), "kernel dispatch failed: WGPU packed LU buffer belongs to a different device");
}

}  // namespace
}  // namespace dravent_wgpu::application::decomposition
