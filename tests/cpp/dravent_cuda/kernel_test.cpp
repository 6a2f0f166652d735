// Launches and the kernel cache, with kernels compiled by the real NVRTC and run by
// the stand-in driver.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "dravent_cuda/infrastructure/kernel_cache.hpp"
#include "dravent_cuda/infrastructure/launch.hpp"
#include "dravent_cuda/infrastructure/pinned.hpp"
#include "support.hpp"

namespace cuda_test {
namespace {

using dravent_core::domain::Dispatch;
using dravent_core::domain::Transfer;

// y = a * {1} + offset, with the parameters in a struct passed by value.
constexpr std::string_view kAffineTemplate = R"(
struct Affine {
  unsigned int n;
  {0} scale;
  int offset;
  unsigned int stride;
};
extern "C" __global__ void affine_kernel(Affine p, const {0}* in, {0}* out) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < p.n) {
    {0} x = in[i * p.stride];
    out[i] = p.scale * ({1}) + ({0})p.offset;
  }
}
)";

// Host copy of the kernel's parameter struct for a float scale: four 4-byte fields in the same
// order, 16 bytes in all. It is handed over by address as raw bytes, so a change of order or width
// here must also be made in the template.
struct Affine {
  std::uint32_t n;
  float scale;
  std::int32_t offset;
  std::uint32_t stride;
};

// The holes fill {0} with the element type and {1} with an expression in x, so the compiled kernel
// computes scale * (x * x) + offset.
const std::string_view kAffineHoles[] = {"float", "x * x"};

// Echoes the 48-byte block and adds it to the input, then copies a second input: the
// parameter list is (block, in, out, in2, out2, in3) to reach beyond four addresses.
constexpr std::string_view kParamsTemplate = R"(
struct Meta {
  unsigned int w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11;
};
extern "C" __global__ void params_kernel(Meta m, const float* in, float* out, const float* in2, float* out2,
                                         const float* in3) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  const unsigned int w[12] = {m.w0, m.w1, m.w2, m.w3, m.w4, m.w5, m.w6, m.w7, m.w8, m.w9, m.w10, m.w11};
  for (int k = 0; k < 12; ++k) out[k] = in[k] + (float)w[k];
  out2[0] = in2[0] + in3[0];
}
)";

// The tests here share one source and vary the key it is requested under. Separate kernels
// therefore show that identity comes from the key, not from the text.
class Kernels : public DeviceTest {
 protected:
  AccelResult<SharedKernel> affine(const CudaDevice& dev, const KernelKey& key) {
    return get_or_compile_kernel(dev, key, "affine_kernel", kAffineTemplate, kAffineHoles);
  }
  // The kind, id and width only name the cache entry. They do not reach the template, and a launch
  // sets its block size on its own.
  static KernelKey affine_key(std::uint32_t block = 256) {
    return KernelKey::with_block(KernelKind::Unary, kernel_ids::kExp, block);
  }
};

// Stride 2 and the negative offset make the struct's later fields visible in the result: a field
// read from the wrong place would change which inputs are taken or shift every value.
TEST_F(Kernels, LaunchWithAStructParameter) {
  auto kernel = value_or_fail(affine(device, affine_key()));
  ASSERT_TRUE(kernel);
  const std::uint32_t n = 1000;
  // The kernel reads in[i * 2] for i up to 999, so the highest index is 1998 and the input needs
  // twice as many elements as the output.
  std::vector<float> input(2 * n);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 0.01f - 3.0f;
  auto in = value_or_fail(cuda_upload_f32(device, input));
  auto out = value_or_fail(cuda_alloc_f32(device, n));
  Affine params{n, 1.5f, -2, 2};
  CUdeviceptr in_ptr = in.ptr;
  CUdeviceptr out_ptr = out.ptr;
  // The driver takes a pointer to each argument, in the kernel's parameter order. The two
  // addresses are copied to locals so that they can be pointed at, and the locals must live until
  // the launch call returns.
  void* args[] = {&params, &in_ptr, &out_ptr};
  LaunchConfig config;
  // Covering 1000 elements takes four blocks of 256, which is 1024 threads. The kernel's i < p.n
  // test keeps the last 24 from touching the buffers.
  config.grid = {value_or_fail(grid_size(n, 256)), 1, 1};
  config.block = {256, 1, 1};
  ASSERT_TRUE(launch_kernel(device, *kernel, config, args).has_value());
  const auto result = value_or_fail(cuda_download_f32(device, out));
  for (std::uint32_t i = 0; i < n; ++i) {
    // The compiler may fuse scale * (x * x) + offset into one rounding where the host
    // rounds twice: allow 2 ulps of the larger of the product and the result.
    const float x = input[i * 2];
    const float product = 1.5f * (x * x);
    const float expected = product + -2.0f;
    // Near cancellation the result is far smaller than the product. At i = 208, x is about 1.16,
    // the product about 2.018 and the result about 0.018, so ulps of the result alone would be too
    // strict for the rounding error of the product.
    const float scale = std::max(std::fabs(product), std::fabs(expected));
    // The gap to the next float above the larger magnitude is one ulp there; twice that gap is the
    // tolerance.
    EXPECT_NEAR(result[i], expected, 2 * (std::nextafter(scale, INFINITY) - scale)) << i;
  }
}

// No call leaves its own context behind: whatever the thread had current before
// (here another device's context) is current after it, success or failure.
TEST_F(Kernels, EveryCallPutsTheCallersContextBack) {
  CudaDevice other = value_or_fail(acquire_cuda_device(0));
  auto in = value_or_fail(cuda_upload_f32(device, std::vector<float>(16, 2.0f)));
  auto out = value_or_fail(cuda_alloc_f32(device, 16));
  // Each row returns whether the call went as the row intends, so the failing download negates its
  // result. The fault is configured for that row only and defaults to none.
  const struct {
    const char* name;
    std::function<bool()> call;
    const char* fault = "";
  } calls[] = {
      {"acquire", [&] { return acquire_cuda_device(0).has_value(); }},
      {"alloc", [&] { return cuda_alloc_f32(device, 4).has_value(); }},
      {"zeroed", [&] { return cuda_alloc_zeroed(device, 4).has_value(); }},
      {"upload", [&] { return cuda_upload_f32(device, std::vector<float>{1.0f}).has_value(); }},
      {"download", [&] { return cuda_download_f32(device, in).has_value(); }},
      {"write", [&] { return write_buffer<float>(device, out, std::vector<float>(16, 1.0f)).has_value(); }},
      {"pinned", [&] { return allocate_pinned_host(device.context, 4).has_value(); }},
      {"clone", [&] { return cuda_clone_buffer(device, in).has_value(); }},
      {"clone matrix", [&] { return clone_matrix_buffer(device, in, 16).has_value(); }},
      {"compile", [&] { return affine(device, affine_key(128)).has_value(); }},
      {"launch",
       [&] {
         auto kernel = affine(device, affine_key());
         if (!kernel) return false;
         // Only 16 elements exist, so 240 of the block's 256 threads fail the i < p.n test and do
         // nothing.
         Affine params{16, 1.0f, 0, 1};
         CUdeviceptr in_ptr = in.ptr;
         CUdeviceptr out_ptr = out.ptr;
         void* args[] = {&params, &in_ptr, &out_ptr};
         LaunchConfig config;
         config.grid = {1, 1, 1};
         config.block = {256, 1, 1};
         return launch_kernel(device, **kernel, config, args).has_value();
       }},
      {"failed download", [&] { return !cuda_download_f32(device, in).has_value(); }, "cuMemcpyDtoH_v2@1=700"},
  };
  for (const auto& c : calls) {
    // Bound again for every row, so that a row which leaves the wrong context current cannot
    // affect the check of the next one.
    ASSERT_TRUE(bind_device_context(other).has_value());
    s->configure(c.fault);
    EXPECT_TRUE(c.call()) << c.name;
    s->configure("");
    CUcontext current = nullptr;
    // Asks the driver table directly, after the fault is cleared, so the answer is the thread's
    // current context with no binding of our own in between.
    ASSERT_EQ(device.context->driver->cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, other.context->handle) << c.name;
  }
}

// The block is filled with the words 1 to 12 and the kernel adds word k to output k, so a word
// that is missing or out of place shows up at its own index.
TEST_F(Kernels, LaunchWithAParameterBlockPassesTheBlockFirst) {
  // The scan key is only an identity here; the kernel stored under it is the parameter echo, whose
  // template has no holes to fill.
  auto kernel = value_or_fail(get_or_compile_kernel(
      device, KernelKey::axis_scan(kernel_ids::kScan, ScanDirection::Forward, 0, 1), "params_kernel",
      kParamsTemplate, {}));
  ASSERT_TRUE(kernel);
  // The fields assigned below make up twelve 32-bit words: two each for the shape, the two strides
  // and the pad, then four offsets. The pad is filled as well, to show that the whole 48 bytes are
  // passed.
  dravent_core::domain::AxisScanMeta meta{};
  meta.input_shape[0] = 1;
  meta.input_shape[1] = 2;
  meta.input_strides[0] = 3;
  meta.input_strides[1] = 4;
  meta.output_strides[0] = 5;
  meta.output_strides[1] = 6;
  meta._pre_offsets_pad[0] = 7;
  meta._pre_offsets_pad[1] = 8;
  for (int k = 0; k < 4; ++k) meta.offsets[k] = 9 + k;
  auto in = value_or_fail(cuda_upload_f32(device, std::vector<float>(12, 0.5f)));
  auto out = value_or_fail(cuda_alloc_zeroed(device, 12));
  auto in2 = value_or_fail(cuda_upload_f32(device, std::vector<float>{10.0f}));
  auto out2 = value_or_fail(cuda_alloc_zeroed(device, 1));
  auto in3 = value_or_fail(cuda_upload_f32(device, std::vector<float>{0.25f}));
  // Same order as the kernel's parameters after the block: in, out, in2, out2, in3. Swapping two
  // of them would still compile, since all are plain addresses.
  const CUdeviceptr addresses[] = {in.ptr, out.ptr, in2.ptr, out2.ptr, in3.ptr};
  // Drops earlier records so that the count and index 0 below refer to this launch.
  s->clear_launches();
  ASSERT_TRUE(cuda_launch_with_params(device, kernel, {32, 1, 0}, meta, addresses).has_value());
  std::vector<float> expected(12);
  // Word k holds k + 1, so the outputs run from 1.5 to 12.5. These sums are exact in float, which
  // is why the vectors are compared without a tolerance.
  for (int k = 0; k < 12; ++k) expected[k] = 0.5f + static_cast<float>(k + 1);
  EXPECT_EQ(value_or_fail(cuda_download_f32(device, out)), expected);
  // 10.0 + 0.25 comes out only if the fifth address, in3, reached the kernel.
  EXPECT_EQ(value_or_fail(cuda_download_f32(device, out2)), std::vector<float>{10.25f});
  ASSERT_EQ(s->launch_count(), 1u);
  DraventStandinLaunch launch{};
  ASSERT_EQ(s->launch_at(0, &launch), 0);
  // The short geometry given to the launch must arrive with the unused dimensions set to 1, not 0.
  EXPECT_EQ((std::array<unsigned, 3>{launch.grid[0], launch.grid[1], launch.grid[2]}), (std::array<unsigned, 3>{1, 1, 1}));
  EXPECT_EQ((std::array<unsigned, 3>{launch.block[0], launch.block[1], launch.block[2]}),
            (std::array<unsigned, 3>{32, 1, 1}));
}

// Three refusals in turn: a status injected at the launch entry, a block that is too wide, and a
// context that cannot be bound. The first two carry the geometry in their text, the last does not.
TEST_F(Kernels, LaunchFailuresNameTheGeometry) {
  auto kernel = value_or_fail(affine(device, affine_key()));
  ASSERT_TRUE(kernel);
  // Sixteen zero bytes, the size of Affine. They would give n = 0, so the null addresses below
  // could never be dereferenced.
  float dummy_params[4] = {};
  CUdeviceptr p = 0;
  void* args[] = {dummy_params, &p, &p};
  LaunchConfig config;
  config.grid = {4, 1, 1};
  config.block = {256, 1, 1};
  s->configure("cuLaunchKernel@1=-1");
  EXPECT_EQ(launch_kernel(device, *kernel, config, args),
            AccelResult<void>(std::unexpected(
                Dispatch{"cuLaunchKernel failed with code -1 (grid (4, 1, 1), block (256, 1, 1), shared 0 B)"})));
  config.block = {2048, 1, 1};  // beyond the device's limit
  config.shared_bytes = 16;
  auto refused = launch_kernel(device, *kernel, config, args);
  ASSERT_FALSE(refused.has_value());
  // Only the end of the text is compared, because the geometry is the point here; the shared size
  // is now 16 so that it differs from the 0 B above.
  EXPECT_TRUE(std::get<Dispatch>(refused.error().kind).text.ends_with("(grid (4, 1, 1), block (2048, 1, 1), shared 16 B)"))
      << std::get<Dispatch>(refused.error().kind).text;

  // A context that cannot be bound never reaches the launch entry.
  s->configure("cuCtxSetCurrent@1=201");
  s->clear_launches();
  // A valid width again, which leaves the failing bind as the only reason for the error.
  config.block = {256, 1, 1};
  EXPECT_EQ(launch_kernel(device, *kernel, config, args),
            AccelResult<void>(std::unexpected(Transfer{"cuCtxSetCurrent -> 201"})));
  EXPECT_EQ(s->launch_count(), 0u);
}

// Counts loaded modules to tell a compile from a hit. Each distinct key adds one module, although
// the source is the same throughout.
TEST_F(Kernels, OneModulePerKeyAndNoDriverCallOnAHit) {
  const auto before = live_counts();
  auto first = value_or_fail(affine(device, affine_key()));
  EXPECT_EQ(live_counts().modules, before.modules + 1);
  // A hit makes no driver call: with every bind and load failing it still succeeds.
  s->configure("cuCtxSetCurrent@1+=201,cuModuleLoadData@1+=218");
  auto second = value_or_fail(affine(device, affine_key()));
  EXPECT_EQ(first, second);
  // The requests below are misses and need working binds and loads again.
  s->configure("");

  // Other block width, other family, other identity: separate modules of equal source.
  auto other_block = value_or_fail(affine(device, affine_key(128)));
  auto other_family = value_or_fail(get_or_compile_kernel(
      device, KernelKey::with_block(KernelKind::Reduction, kernel_ids::kExp, 256), "affine_kernel",
      kAffineTemplate, kAffineHoles));
  // The two axis keys share their width and differ in the axis alone, so a key that ignored the
  // axis would return one kernel for both.
  auto axis0 = value_or_fail(get_or_compile_kernel(device, KernelKey::mean_axis(0, 256), "affine_kernel",
                                                   kAffineTemplate, kAffineHoles));
  auto axis1 = value_or_fail(get_or_compile_kernel(device, KernelKey::mean_axis(1, 256), "affine_kernel",
                                                   kAffineTemplate, kAffineHoles));
  for (const auto& k : {other_block, other_family, axis0, axis1}) EXPECT_NE(k, first);
  EXPECT_NE(axis0, axis1);
  // The five are the first kernel, the other width, the other family and the two axes; the
  // repeated request added none.
  EXPECT_EQ(live_counts().modules, before.modules + 5);

  // The decomposition cache is a separate map on the same device.
  auto decomposition = value_or_fail(get_or_compile_kernel_in(device, *device.decomposition_kernels,
                                                              affine_key(), "affine_kernel", kAffineTemplate,
                                                              kAffineHoles));
  // The key equals that of the first kernel, so only the separate map can explain a different one.
  EXPECT_NE(decomposition, first);

  // A second device compiles and loads its own.
  CudaDevice other = value_or_fail(acquire_cuda_device(0));
  auto elsewhere = value_or_fail(affine(other, affine_key()));
  EXPECT_NE(elsewhere, first);
  EXPECT_EQ(elsewhere->context, other.context);
}

TEST_F(Kernels, RacingFirstRequestsShareOneKernel) {
  const auto before = live_counts();
  constexpr int kThreads = 8;
  SharedKernel got[kThreads];
  // A start line: each thread counts itself in and spins until all eight have arrived, so that the
  // first requests overlap as much as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Every thread works on its own copy of the device; the copies still share one kernel cache,
      // which is what the race is about.
      CudaDevice copy = device;
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread writes only its own slot and the slots are read after the joins, so the array
      // needs no lock.
      got[i] = value_or_fail(affine(copy, affine_key()));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Checked before the comparisons, since empty handles would compare equal to each other and
    // must not be dereferenced.
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(got[i]->function, got[0]->function);
  }
  // Losers of the race were unloaded.
  EXPECT_EQ(live_counts().modules, before.modules + 1);
}

// Ownership runs from the kernel to its module and context. The device and its cache are only
// further holders, so dropping them first must unload nothing.
TEST_F(Kernels, ModulesGoWithTheLastReferenceThenTheContext) {
  const auto before = live_counts();
  auto kernel = value_or_fail(affine(device, affine_key()));
  EXPECT_EQ(live_counts().modules, before.modules + 1);
  device = CudaDevice{};  // every handle gone; the kernel keeps module and context alive
  EXPECT_EQ(live_counts().modules, before.modules + 1);
  EXPECT_EQ(live_counts().contexts, before.contexts);
  kernel.reset();
  EXPECT_EQ(live_counts().modules, before.modules);
  // The starting count was taken with the device alive, so one less means that its context went
  // together with the last kernel.
  EXPECT_EQ(live_counts().contexts, before.contexts - 1);
}

TEST_F(Kernels, FailuresAreReportedAndNotCached) {
  const auto before = live_counts();
  const KernelKey key = KernelKey::with_block(KernelKind::Binary, kernel_ids::kPow, 256);
  const std::string_view broken = "extern \"C\" __global__ void affine_kernel(float* p) { p[0] = ; }";
  auto failed = get_or_compile_kernel(device, key, "affine_kernel", broken, {});
  ASSERT_FALSE(failed.has_value());
  const std::string text = std::get<Dispatch>(failed.error().kind).text;
  // Only the start is compared: the log that follows is written by the real compiler and its
  // wording is not ours to fix.
  EXPECT_TRUE(text.starts_with("CUDA compilation failed for affine_kernel: nvrtcCompileProgram failed (code 6). "
                               "Log:\n"))
      << text;
  // The next request of the key compiles again.
  EXPECT_TRUE(get_or_compile_kernel(device, key, "affine_kernel", kAffineTemplate, kAffineHoles).has_value());

  // A second key that has nothing cached. The failures below all reuse it, and each can only show
  // its own error if the one before left no entry.
  const KernelKey fresh = KernelKey::with_block(KernelKind::Binary, kernel_ids::kDiv, 256);
  s->configure("cuModuleLoadData@1=218");
  EXPECT_EQ(error_of(affine(device, fresh)), AcceleratorError(Dispatch{"cuModuleLoadData failed with code: 218"}));
  s->configure("");
  // The source compiles and loads, and then the lookup of the name fails. A cached entry for this
  // key would have answered before the name was looked at.
  EXPECT_EQ(error_of(get_or_compile_kernel(device, fresh, "missing_kernel", kAffineTemplate, kAffineHoles)),
            AcceleratorError(Dispatch{"cuModuleGetFunction('missing_kernel') -> 500"}));
  // The one extra module is the kernel that compiled under the first key after its failure.
  EXPECT_EQ(live_counts().modules, before.modules + 1);  // the failed lookup unloaded its module
  s->configure("cuModuleUnload@1=4");
  // When the cleanup fails too, both statuses appear in one text, with the lookup that caused it
  // first.
  EXPECT_EQ(error_of(get_or_compile_kernel(device, fresh, "missing_kernel", kAffineTemplate, kAffineHoles)),
            AcceleratorError(Dispatch{"cuModuleGetFunction('missing_kernel') -> 500; cuModuleUnload during cleanup -> 4"}));
  s->configure("");
  expect_no_leaks = false;  // that module could not be unloaded

  using namespace std::string_view_literals;
  // The sv literal keeps all seven characters. A plain C string would end at the zero byte, whose
  // index 3 is what the error reports.
  EXPECT_EQ(error_of(get_or_compile_kernel(device, fresh, "aff\0ine"sv, kAffineTemplate, kAffineHoles)),
            kernel_name_cstring(3));
  s->configure("cuCtxSetCurrent@1=201");
  EXPECT_EQ(error_of(affine(device, fresh)), AcceleratorError(Transfer{"cuCtxSetCurrent -> 201"}));
  s->configure("");
  // After five failures of different kinds the same key still compiles, so none of them was
  // stored.
  EXPECT_TRUE(affine(device, fresh).has_value());
}

TEST_F(Kernels, FailedUnloadsAreLoggedUnderTheCompiler) {
  expect_no_leaks = false;
  auto kernel = value_or_fail(affine(device, affine_key()));
  device = CudaDevice{};  // the cache's reference goes; ours is the last
  const SharedContext keep = kernel->context;  // so the context outlives the module
  // Taken while the kernel is still loaded, so an equal count at the end means that the module
  // stayed.
  const auto before = live_counts();
  s->configure("cuModuleUnload@1=4");
  EventRecorder events;
  kernel.reset();
  // The whole list is compared: exactly one event, carrying the failed call and its status.
  EXPECT_EQ(events.events(), std::vector<base::Event>{error_event(
                                 kCompilerEventTarget, "CUDA resource release failed; resource retained",
                                 "cuModuleUnload", 4)});
  EXPECT_EQ(live_counts().modules, before.modules);
}

// The cache is split into segments with a lock each, and a key belongs to one of them. Poisoning
// one must refuse its keys while the others go on compiling.
TEST_F(Kernels, APoisonedSegmentFailsOnlyItsKeys) {
  const KernelKey key = affine_key();
  const std::size_t segment = quelt_sync::concurrent_hash_map_segment_of(*device.kernels, key);
  // Sets the flag directly, which stands for a writer that failed while holding the lock.
  device.kernels->segments[segment].lock.poisoned = true;
  EXPECT_EQ(error_of(affine(device, key)),
            AcceleratorError(Dispatch{"pipeline cache segment poisoned: concurrent map segment " +
                                      std::to_string(segment) + " poisoned by a panicked writer"}));
  // Tries other widths until a key falls into a different segment, checks that one and stops.
  for (std::uint32_t block = 1; block < 64; ++block) {
    const KernelKey other = affine_key(block);
    if (quelt_sync::concurrent_hash_map_segment_of(*device.kernels, other) == segment) continue;
    EXPECT_TRUE(affine(device, other).has_value());
    break;
  }
}

}  // namespace
}  // namespace cuda_test
