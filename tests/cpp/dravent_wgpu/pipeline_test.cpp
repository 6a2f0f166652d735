// Keys, the template formatter and the cache's compile-once behaviour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <set>
#include <thread>

#include "base/stop.hpp"
#include "dravent_wgpu/application/decomposition/kernels.hpp"
#include "dravent_wgpu/application/pipeline.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::application {
namespace {

using ::testing::StartsWith;
using testing::text;

// Tests the way a kernel goes from template to cached pipeline. format_template fills the numbered
// holes of this shader with element type, workgroup size and stored value, and a PipelineKey
// decides which cache entry the result belongs to. get_pipeline and build_pipeline both compile
// through a callback that supplies the source; the first throws base::Stop on failure, the second
// returns an error. The callbacks are the probe: counting them shows how often a compile happens,
// and one that aborts proves a cache hit.
constexpr const char* kFillTemplate = R"(
@group(0) @binding(0) var<storage, read_write> out: array<{0}>;
@compute @workgroup_size({1})
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x < arrayLength(&out)) { out[gid.x] = {2}; }
}
)";

// The workgroup size is fixed at 64 whatever parameter the key holds, since the cache looks at the
// key and not at the source. A value such as "undefined_name" yields a shader that cannot compile.
std::string fill_wgsl(std::string_view value) { return format_template(kFillTemplate, {"f32", "64", value}); }

// Each caller gets its own device and thus an empty cache, so compile counts start at zero and a
// poisoned segment stays within its test.
infrastructure::WebgpuDeviceContext fresh_device() {
  auto r = infrastructure::acquire_python_device();
  if (!r) std::abort();
  return std::move(*r);
}

TEST(PipelineKey, HashInputIsTheSecondWordsAndTheParameter) {
  const PipelineKey k{Identity128{0x1111111111111111ull, 0x0807060504030201ull},
                      Identity128{0x2222222222222222ull, 0x1817161514131211ull}, 0x24232221u};
  const auto bytes = infrastructure::pipeline_key_hash_input(k);
  // The 20 bytes are 8 + 8 + 4, lowest byte first, and each part counts up from its base. Byte 10
  // lies in the second part: 0x11 + 10 % 8 = 0x13. Byte 17 lies in the parameter: 0x21 + 1 = 0x22.
  for (std::size_t i = 0; i < 20; ++i) {
    const std::size_t base = i < 8 ? 0x01 : i < 16 ? 0x11 : 0x21;
    EXPECT_EQ(static_cast<unsigned>(bytes[i]), base + i % 8) << i;
  }
  PipelineKey other = k;
  other.kernel_id.first ^= 1;  // not hashed, still compared
  EXPECT_EQ(infrastructure::pipeline_key_hash_input(other), bytes);
  // These two keys hash alike, so the map can tell them apart only by comparing them whole.
  EXPECT_NE(other, k);
}

TEST(PipelineKey, EveryKernelVariantHasItsOwnIdentity) {
  using namespace kernel_ids;
  const Identity128 ids[] = {
      kUnaryLog, kUnaryAbs, kUnaryCos, kUnaryExp, kUnaryNeg, kUnarySin, kUnarySqrt, kUnaryRecip,
      kBinaryAdd, kBinarySub, kBinaryMul, kBinaryDiv, kBinaryPow, kScalarAdd, kScalarSub, kScalarMul,
      kScalarDiv, kScalarPow, kScalarLeftDiv, kScalarLeftPow, kStridedUnary, kSumAxisParallel, kMinAxisParallel, kMaxAxisParallel,
      kSumAxisPacked, kMinAxisPacked, kMaxAxisPacked, kSumAxis0Columns, kMinAxis0Columns, kMaxAxis0Columns,
      kMeanAxisParallel, kMeanAxisPacked, kMeanAxis0Columns, kSumReduction,
      kMinReduction, kMaxReduction, kSumReductionFinal, kMinReductionFinal, kMaxReductionFinal,
      kDotMapReduction, kTraceMapReduction, kL1MapReduction, kMaxAbsMapReduction, kAxisScanLanes, kAxisScanRunTotals,
      kAxisScanRunPrefix, kAxisScanRunWrite,
      kMatmul, kKron, kMatrixIdentity, kSpmm, kSpmmDenseRhs, kSpmv,
      // The decomposition kernels share the pipeline cache (gather and scatter share one
      // identity, told apart by the key's parameter).
      decomposition::kernel_ids::kSplitPackedLu,
      decomposition::kernel_ids::kStrictUpperZero, decomposition::kernel_ids::kRegionCopy};
  // Collecting only the second words is stricter than comparing identities, because the first word
  // never reaches the hash. A repeated value would vanish in the set and leave it smaller than the
  // array. A new kernel identity has to be added to the list to be covered.
  std::set<std::uint64_t> seconds;
  for (const auto& id : ids) seconds.insert(id.second);
  EXPECT_EQ(seconds.size(), std::size(ids));
  EXPECT_FALSE(seconds.contains(kF32ElementId.second));

  // The identity is derived from the operator's text, so changing that text also changes the cache
  // key.
  for (auto op : {BinaryOperator::Add, BinaryOperator::Sub, BinaryOperator::Mul, BinaryOperator::Div,
                  BinaryOperator::Pow})
    EXPECT_EQ(binary_operator_kernel_id(op), kernel_identity(std::string("dravent-elementwise:") +
                                                             std::string(binary_operator_text(op))));
}

TEST(Template, FillsNumberedHolesAndLeavesOtherBracesAlone) {
  // A hole is nothing but digits between braces. `{12a}` starts with digits but is not closed
  // after them, so it stays, as do `{}` and the shader's own blocks.
  EXPECT_EQ(format_template("fn f() { return {0} + {1}; } {x} {} {12a}", {"a", "b"}),
            "fn f() { return a + b; } {x} {} {12a}");
  EXPECT_EQ(format_template("{1}{0}{1}", {"x", "y"}), "yxy");
  // Index 2 with a single argument stops instead of leaving the hole in the source.
  EXPECT_THROW(format_template("{2}", {"x"}), base::Stop);
}

TEST(PipelineCache, CompilesOncePerKeyUnderRacingThreads) {
  auto ctx = fresh_device();
  const PipelineKey key = f32_key(kernel_identity("test:race"), 64);
  std::atomic<int> compilations{0};
  std::vector<SharedPipeline> got(8);
  std::vector<std::thread> threads;
  // Holds the threads back until all eight exist, so that their lookups overlap instead of running
  // one after another.
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      got[t] = get_pipeline(ctx, key, "dravent-test-fill", [&] {
        compilations.fetch_add(1);
        return fill_wgsl("1.0");
      });
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  // The source callback runs only in the thread that compiles; the other seven must wait for its
  // result, not compile again.
  EXPECT_EQ(compilations.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  // Another parameter is another key.
  auto other = get_pipeline(ctx, f32_key(kernel_identity("test:race"), 32), "dravent-test-fill",
                            [] { return fill_wgsl("2.0"); });
  EXPECT_NE(other, got[0]);
}

// Unlike the test above, this one does not count compilations. The rule checked is that each
// caller gets the pipeline the cache holds, not a private one it may have built.
TEST(PipelineCache, RacingBuildersAllGetTheStoredPipeline) {
  auto ctx = fresh_device();
  const PipelineKey key = f32_key(kernel_identity("test:build-race"), 64);
  std::vector<SharedPipeline> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto r = build_pipeline(ctx, key, "dravent-test-fill", [] { return fill_wgsl("3.0"); });
      // A failed build leaves a null entry, which the loop after the join reports; a fatal
      // assertion inside the thread would only leave the lambda.
      if (r) got[t] = *r;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
  // The callback would end the process if called, so returning at all proves the entry was found.
  EXPECT_EQ(get_pipeline(ctx, key, "dravent-test-fill", []() -> std::string { std::abort(); }), got[0]);
}

TEST(PipelineCache, BadKernelIsAnErrorAndTheProcessLivesOn) {
  auto ctx = fresh_device();
  const PipelineKey key = f32_key(kernel_identity("test:bad"), 64);
  // The name is not declared in the shader, so compilation fails while the template itself is
  // filled in correctly.
  auto bad = build_pipeline(ctx, key, "dravent-test-bad", [] { return fill_wgsl("undefined_name"); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(text(bad.error()), StartsWith("kernel dispatch failed: dravent-test-bad compilation failed: "));

  // The infallible getter stops; the cell stays empty either way.
  try {
    (void)get_pipeline(ctx, key, "dravent-test-bad", [] { return fill_wgsl("undefined_name"); });
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_THAT(s.message, StartsWith("dravent-test-bad: uncaptured WebGPU error: "));
  }
  // Uses the key that has just failed twice. A failure must not be stored, or this correct source
  // would never be compiled.
  auto good = build_pipeline(ctx, key, "dravent-test-fill", [] { return fill_wgsl("4.0"); });
  ASSERT_TRUE(good.has_value()) << text(good.error());
  EXPECT_EQ(get_pipeline(ctx, key, "x", []() -> std::string { std::abort(); }), *good);
}

TEST(PipelineCache, PoisonedSegmentTexts) {
  auto ctx = fresh_device();
  const PipelineKey key = f32_key(kernel_identity("test:poison"), 64);
  // Poisoning affects one segment, so the test first asks where this key lives; marking any other
  // segment would leave the calls below working.
  const std::size_t seg = quelt_sync::concurrent_hash_map_segment_of(*ctx.pipeline_cache, key);
  // As a writer that failed inside the segment's write section leaves it.
  ctx.pipeline_cache->segments[seg].lock.poisoned.store(true);
  auto r = build_pipeline(ctx, key, "dravent-test-fill", [] { return fill_wgsl("1.0"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()), "kernel dispatch failed: pipeline cache rejected dravent-test-fill: SegmentPoisoned { "
                             "segment: " + std::to_string(seg) + " }");
  // The same poisoned segment now reaches the getter without an error result, which stops with an
  // invariant text instead of a dispatch error.
  try {
    (void)get_pipeline(ctx, key, "dravent-test-fill", [] { return fill_wgsl("1.0"); });
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message,
              "invariant: pipeline cache is not poisoned: SegmentPoisoned { segment: " + std::to_string(seg) + " }");
  }
  // Keys of other segments keep working.
  for (std::uint32_t p = 0;; ++p) {
    // The parameter is part of the hash, so raising p moves the key around until it falls outside
    // the poisoned segment. The loop has no upper bound and ends at the first such key.
    const PipelineKey other = f32_key(kernel_identity("test:poison"), p);
    if (quelt_sync::concurrent_hash_map_segment_of(*ctx.pipeline_cache, other) == seg) continue;
    EXPECT_TRUE(build_pipeline(ctx, other, "dravent-test-fill", [] { return fill_wgsl("1.0"); }).has_value());
    break;
  }
}

}  // namespace
}  // namespace dravent_wgpu::application
