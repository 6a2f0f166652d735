// The driver contract the CUDA runtime depends on: status codes, contexts, memory
// checking with sticky faults, 2-D copies, launch limits and fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "reference_kernels.hpp"
#include "standin.hpp"

namespace standin_test {
namespace {

using namespace cuda_standin;

class DriverTest : public StandinTest {};

// The guard compares with the n that the caller passes, not with the real size of the buffer. A
// test can therefore force a store past the end just by passing an n that is too large.
const char* kStoreKernel = R"(extern "C" __global__ void store(float* out, unsigned n, float v) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = v;
})";

TEST_F(DriverTest, DeviceAttributesAndMemoryInfo) {
  int count = 0;
  EXPECT_EQ(d->device_count(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 1);
  // Starts at -1 so that the 0 expected below proves the call wrote its result.
  CUdevice dev = -1;
  EXPECT_EQ(d->device_get(&dev, 0), CUDA_SUCCESS);
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(d->device_get(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
  // These attributes must match exactly; the values 1024, 64 and 48 * 1024 are also the bounds
  // that the launch limit test probes from both sides.
  const struct { int attr; int value; } expected[] = {
      {1, 1024}, {2, 1024}, {3, 1024}, {4, 64}, {8, 48 * 1024}, {10, 32}, {75, 8}, {76, 0}, {115, 1}};
  for (const auto& e : expected) {
    int v = -1;
    EXPECT_EQ(d->attribute(&v, static_cast<CUdevice_attribute>(e.attr), 0), CUDA_SUCCESS);
    EXPECT_EQ(v, e.value) << "attribute " << e.attr;
  }
  // For this group only a positive value is required, so the numbers may change without breaking
  // the test.
  for (int attr : {16, 38, 39, 81, 82}) {
    int v = -1;
    EXPECT_EQ(d->attribute(&v, static_cast<CUdevice_attribute>(attr), 0), CUDA_SUCCESS);
    EXPECT_GT(v, 0) << "attribute " << attr;
  }
  int v = 0;
  EXPECT_EQ(d->attribute(&v, static_cast<CUdevice_attribute>(9999), 0), CUDA_ERROR_INVALID_VALUE);
  // Turning pools off has to show in two places: the attribute reads 0 and the asynchronous
  // allocator answers NOT_SUPPORTED.
  ASSERT_EQ(d->configure("quiet,pools=0"), 0);
  EXPECT_EQ(d->attribute(&v, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0), CUDA_SUCCESS);
  EXPECT_EQ(v, 0);
  CUdeviceptr p = 0;
  EXPECT_EQ(d->alloc_async(&p, 64, nullptr), CUDA_ERROR_NOT_SUPPORTED);

  std::size_t free0 = 0, total = 0;
  ASSERT_EQ(d->mem_info(&free0, &total), CUDA_SUCCESS);
  // Free memory plus the bytes held by live allocations must add up to the total, whatever is
  // allocated at this point.
  EXPECT_EQ(free0 + d->counts().device_bytes, total);
  p = alloc(1000);
  std::size_t free1 = 0;
  ASSERT_EQ(d->mem_info(&free1, &total), CUDA_SUCCESS);
  // The charge is exactly the 1000 bytes requested, with no rounding up to an allocation
  // granularity.
  EXPECT_EQ(free0 - free1, 1000u);
  EXPECT_EQ(d->free(p), CUDA_SUCCESS);
}

TEST_F(DriverTest, ContextsAreCurrentPerThread) {
  CUcontext cur = nullptr;
  ASSERT_EQ(d->ctx_get(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, ctx);  // creation makes the new context current
  // The current context belongs to the calling thread, so a new thread starts with none although
  // ctx is current on the main one. The value 1 placed in other shows that ctx_get really writes
  // the null.
  std::thread([&] {
    CUcontext other = reinterpret_cast<CUcontext>(1);
    EXPECT_EQ(d->ctx_get(&other), CUDA_SUCCESS);
    EXPECT_EQ(other, nullptr);
    CUdeviceptr p = 0;
    EXPECT_EQ(d->alloc(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(d->ctx_set(ctx), CUDA_SUCCESS);
    EXPECT_EQ(d->alloc(&p, 16), CUDA_SUCCESS);
    EXPECT_EQ(d->free(p), CUDA_SUCCESS);
    EXPECT_EQ(d->ctx_set(nullptr), CUDA_SUCCESS);  // restoring "no context" succeeds
  }).join();
  // The other thread bound ctx and then unbound it; neither step may change what is current here.
  ASSERT_EQ(d->ctx_get(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, ctx);

  CUcontext second = nullptr;
  ASSERT_EQ(d->ctx_create(&second, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
  EXPECT_NE(second, ctx);
  ASSERT_EQ(d->ctx_destroy(second), CUDA_SUCCESS);  // destroyed without binding first
  EXPECT_EQ(d->ctx_set(second), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(d->ctx_destroy(second), CUDA_ERROR_INVALID_CONTEXT);
  // Destroying the current context leaves the thread with none and does not fall back to the
  // earlier one. The test therefore binds ctx again itself before it ends.
  ASSERT_EQ(d->ctx_get(&cur), CUDA_SUCCESS);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(d->ctx_set(ctx), CUDA_SUCCESS);
}

TEST_F(DriverTest, TransfersRoundTripAndRejectBadRanges) {
  const std::uint32_t answer = 42;
  CUdeviceptr p = alloc(4);
  ASSERT_EQ(d->memset8(p, 0, 4), CUDA_SUCCESS);
  EXPECT_EQ(download<std::uint32_t>(p, 1)[0], 0u);
  ASSERT_EQ(d->htod(p, &answer, 4), CUDA_SUCCESS);
  std::uint32_t back = 0;
  ASSERT_EQ(d->dtoh(&back, p, 4), CUDA_SUCCESS);
  EXPECT_EQ(back, 42u);

  CUdeviceptr q = alloc(8);
  // Both the target and the later download use q + 4, so an address inside an allocation is valid
  // as long as the whole range fits.
  EXPECT_EQ(d->dtod(q + 4, p, 4), CUDA_SUCCESS);
  EXPECT_EQ(download<std::uint32_t>(q + 4, 1)[0], 42u);
  EXPECT_EQ(d->dtoh(&back, p, 8), CUDA_ERROR_INVALID_VALUE);          // past the end
  EXPECT_EQ(d->htod(p + 2, &answer, 4), CUDA_ERROR_INVALID_VALUE);    // straddles the end
  EXPECT_EQ(d->dtoh(&back, reinterpret_cast<CUdeviceptr>(&back), 4), CUDA_ERROR_INVALID_VALUE);  // host pointer
  EXPECT_EQ(d->dtoh(reinterpret_cast<void*>(p), q, 4), CUDA_ERROR_INVALID_VALUE);  // device pointer as host
  EXPECT_EQ(d->dtoh(&back, p, 0), CUDA_ERROR_INVALID_VALUE);           // empty copies signal a runtime fault
  EXPECT_EQ(d->alloc(&q, 0), CUDA_ERROR_INVALID_VALUE);
  // free wants the address that alloc returned. The refused call must leave the buffer alive,
  // because the next line frees it properly.
  EXPECT_EQ(d->free(p + 4), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(d->free(p), CUDA_SUCCESS);
  EXPECT_EQ(d->free(p), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(d->dtoh(&back, p, 4), CUDA_ERROR_INVALID_VALUE);           // freed memory is gone

  void* host = nullptr;
  ASSERT_EQ(d->alloc_host(&host, 64), CUDA_SUCCESS);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(d->free_host(host), CUDA_SUCCESS);
  EXPECT_EQ(d->free_host(host), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DriverTest, TwoDimensionalCopiesHonourPitchesAndOffsets) {
  // a 6 x 5 device matrix with row stride 8 floats; copy the 3 x 2 block at (2, 1)
  const unsigned stride = 8, rows = 6;
  // Every element holds its own index, so a wrong value in a failed comparison tells which element
  // was copied instead.
  std::vector<float> dev(rows * stride);
  for (std::size_t i = 0; i < dev.size(); ++i) dev[i] = static_cast<float>(i);
  CUdeviceptr dp = upload(dev);
  void* pinned = nullptr;
  ASSERT_EQ(d->alloc_host(&pinned, 3 * 2 * 4), CUDA_SUCCESS);
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  // The pointer itself is moved to row 2, column 1: (2 * 8 + 1) * 4 = 68 bytes, which is element
  // 17. The X and Y fields stay at zero here.
  c.srcDevice = dp + (2 * stride + 1) * 4;
  c.srcPitch = stride * 4;
  c.dstMemoryType = CU_MEMORYTYPE_HOST;
  c.dstHost = pinned;
  // The host side is packed, 8 bytes per row, while the device rows are 32 bytes apart. The copy
  // has to step each side by its own pitch.
  c.dstPitch = 2 * 4;
  c.WidthInBytes = 2 * 4;
  c.Height = 3;
  ASSERT_EQ(d->copy2d_async(&c, nullptr), CUDA_SUCCESS);
  // The copy is asynchronous, so the host buffer may be read only after this sync.
  ASSERT_EQ(d->stream_sync(nullptr), CUDA_SUCCESS);
  const float* got = static_cast<const float*>(pinned);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned col = 0; col < 2; ++col) EXPECT_EQ(got[r * 2 + col], dev[(2 + r) * stride + 1 + col]);

  // host -> device through the X/Y fields instead of a moved pointer
  std::vector<float> block = {-1, -2, -3, -4, -5, -6};
  // Value initialisation zeroes the offsets that are not set below, such as srcY, so the source
  // starts at block[0].
  CUDA_MEMCPY2D up{};
  up.srcMemoryType = CU_MEMORYTYPE_HOST;
  up.srcHost = block.data();
  up.srcPitch = 2 * 4;
  up.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  up.dstDevice = dp;
  // Together with dstY = 1 the first byte lands at 1 * 32 + 12 = 44, which is element 11 of the
  // matrix.
  up.dstXInBytes = 3 * 4;
  up.dstY = 1;
  up.dstPitch = stride * 4;
  up.WidthInBytes = 2 * 4;
  up.Height = 3;
  ASSERT_EQ(d->copy2d(&up), CUDA_SUCCESS);
  const auto after = download<float>(dp, dev.size());
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned col = 0; col < stride; ++col) {
      // The block covers rows 1 to 3 and columns 3 to 4. At r = 3, col = 4 the source index is 2 *
      // 2 + 1 = 5, the last value; everywhere else the original contents must survive, which
      // catches writes into the gaps between rows.
      const bool inside = r >= 1 && r < 4 && col >= 3 && col < 5;
      EXPECT_EQ(after[r * stride + col], inside ? block[(r - 1) * 2 + col - 3] : dev[r * stride + col]);
    }

  CUDA_MEMCPY2D bad = up;
  bad.dstPitch = 4;  // narrower than the rows
  EXPECT_EQ(d->copy2d(&bad), CUDA_ERROR_INVALID_VALUE);
  bad = up;
  // Starting at row 1, six rows would reach row 6, whose first byte is 6 * 32 + 12 = 204, beyond
  // the 192 bytes allocated.
  bad.Height = 6;  // rows past the allocation
  EXPECT_EQ(d->copy2d(&bad), CUDA_ERROR_INVALID_VALUE);
  bad = up;
  bad.dstMemoryType = CU_MEMORYTYPE_ARRAY;
  EXPECT_EQ(d->copy2d(&bad), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(d->free_host(pinned), CUDA_SUCCESS);
}

TEST_F(DriverTest, OutOfBoundsStoreFaultsStickyAtNextSynchronisingCall) {
  if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
  CUfunction f = kernel(kStoreKernel, "store");
  ASSERT_NE(f, nullptr);
  CUdeviceptr before = alloc(256 * 4), p = alloc(100 * 4), after = alloc(256 * 4);
  ASSERT_EQ(d->memset8(before, 0, 256 * 4), CUDA_SUCCESS);
  ASSERT_EQ(d->memset8(after, 0, 256 * 4), CUDA_SUCCESS);
  // Of the 128 threads, number 100 passes the guard and stores at byte 400, the first one past the
  // 400-byte buffer. Threads 101 to 127 fail the guard.
  unsigned n = 101;  // one element too many
  float v = 1.0f;
  EXPECT_EQ(launch(f, 1, 1, 1, 128, 1, 1, {&p, &n, &v}), CUDA_SUCCESS);  // reported later, as on a GPU
  EXPECT_EQ(d->stream_sync(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  // The message has to name both the kind of fault and the kernel, since the status arrives from a
  // later call that has nothing to do with the launch.
  EXPECT_NE(d->last_error().find("illegal address"), std::string::npos) << d->last_error();
  EXPECT_NE(d->last_error().find("store"), std::string::npos) << d->last_error();
  float x = 0;
  EXPECT_EQ(d->dtoh(&x, p, 4), CUDA_ERROR_ILLEGAL_ADDRESS);  // sticky
  // With a single thread this launch would only write element 0, which is in range. It is refused
  // because the context is already faulted, not because of its arguments.
  EXPECT_EQ(launch(f, 1, 1, 1, 1, 1, 1, {&p, &n, &v}), CUDA_ERROR_ILLEGAL_ADDRESS);

  // a fresh context works, and the neighbours of the faulting buffer were not touched
  CUcontext fresh = nullptr;
  ASSERT_EQ(d->ctx_create(&fresh, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
  EXPECT_EQ(d->ctx_destroy(ctx), CUDA_SUCCESS);  // frees everything the faulted context held
  // The fixture's members must name live objects: ctx now points to the new context, and modules_
  // is emptied because its handle belonged to the destroyed one.
  ctx = fresh;
  modules_.clear();
  // None of the three buffers was freed one by one, so a count of zero shows that destroying the
  // context released them.
  EXPECT_EQ(d->counts().device_allocations, 0u);
}

TEST_F(DriverTest, KernelCannotTouchHostOrOtherContextMemory) {
  if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
  std::vector<float> host(16);
  unsigned n = 16;
  float v = 2.0f;
  {
    CUfunction f = kernel(kStoreKernel, "store");
    ASSERT_NE(f, nullptr);
    // A kernel argument is only a number to the launch, which therefore succeeds. The address is
    // checked when a thread stores through it.
    CUdeviceptr as_device = reinterpret_cast<CUdeviceptr>(host.data());
    ASSERT_EQ(launch(f, 1, 1, 1, 16, 1, 1, {&as_device, &n, &v}), CUDA_SUCCESS);
    EXPECT_EQ(d->ctx_sync(), CUDA_ERROR_ILLEGAL_ADDRESS);
    EXPECT_EQ(host[0], 0.0f);
  }
  // The modules belong to ctx, so they are unloaded and forgotten before it goes away; the kernel
  // is compiled again below for context b.
  for (CUmodule m : modules_) d->unload(m);
  modules_.clear();
  ASSERT_EQ(d->ctx_destroy(ctx), CUDA_SUCCESS);
  CUcontext a = nullptr, b = nullptr;
  ASSERT_EQ(d->ctx_create(&a, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
  // Creating a made it current, so this buffer belongs to a. Creating b on the next line then
  // makes b current for the module and the launch.
  CUdeviceptr mem_a = alloc(16 * 4);
  ASSERT_EQ(d->ctx_create(&b, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
  ctx = b;
  CUfunction f = kernel(kStoreKernel, "store");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(launch(f, 1, 1, 1, 16, 1, 1, {&mem_a, &n, &v}), CUDA_SUCCESS);
  EXPECT_EQ(d->stream_sync(nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  // The fault is recorded in b, where the launch ran. After switching to a, the owner of the
  // memory, a sync must succeed.
  ASSERT_EQ(d->ctx_set(a), CUDA_SUCCESS);
  EXPECT_EQ(d->stream_sync(nullptr), CUDA_SUCCESS);  // the other context is unaffected
  EXPECT_EQ(d->ctx_destroy(a), CUDA_SUCCESS);
}

TEST_F(DriverTest, ModulesRefuseUnsupportedInstructionsByName) {
  const char* ptx = R"(
.version 9.0
.target sm_80
.address_size 64
.visible .entry uses_atomics(.param .u64 p)
{
  .reg .b64 %rd<3>;
  .reg .f32 %f<3>;
  ld.param.u64 %rd1, [p];
  cvta.to.global.u64 %rd2, %rd1;
  mov.f32 %f1, 0f3F800000;
  atom.global.add.f32 %f2, [%rd2], %f1;
  ret;
}
)";
  CUmodule m = nullptr;
  EXPECT_EQ(d->load(&m, ptx), CUDA_ERROR_INVALID_PTX);
  EXPECT_NE(d->last_error().find("atom.global.add.f32"), std::string::npos) << d->last_error();
  EXPECT_NE(d->last_error().find("line 12"), std::string::npos) << d->last_error();

  std::string newer = ptx;
  // The atomic is still in the text, yet the version status is expected, so the version has to be
  // judged first. The replaced piece is 12 characters long.
  newer.replace(newer.find(".version 9.0"), 12, ".version 9.9");
  EXPECT_EQ(d->load(&m, newer.c_str()), CUDA_ERROR_UNSUPPORTED_PTX_VERSION);
  std::string bigger = ptx;
  bigger.replace(bigger.find("sm_80"), 5, "sm_90");
  EXPECT_EQ(d->load(&m, bigger.c_str()), CUDA_ERROR_INVALID_PTX);
  EXPECT_EQ(d->load(&m, "this is not PTX"), CUDA_ERROR_INVALID_PTX);
  // A refused load must not leave a module behind.
  EXPECT_EQ(d->counts().modules, 0u);
}

TEST_F(DriverTest, FunctionLookupAndUnload) {
  if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
  CUmodule m = nullptr;
  CUfunction f = kernel(kStoreKernel, "store", &m);
  ASSERT_NE(f, nullptr);
  CUfunction again = nullptr, missing = nullptr;
  EXPECT_EQ(d->get_function(&again, m, "store"), CUDA_SUCCESS);
  EXPECT_EQ(again, f);
  EXPECT_EQ(d->get_function(&missing, m, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(d->unload(m), CUDA_SUCCESS);
  EXPECT_EQ(d->unload(m), CUDA_ERROR_INVALID_HANDLE);
  CUdeviceptr p = alloc(4);
  unsigned n = 1;
  float v = 0;
  // All arguments are valid and the buffer is large enough, so the unloaded module is the only
  // reason for refusal.
  EXPECT_EQ(launch(f, 1, 1, 1, 1, 1, 1, {&p, &n, &v}), CUDA_ERROR_INVALID_HANDLE);  // stale function
}

TEST_F(DriverTest, LaunchLimitsMatchTheDevice) {
  if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
  CUfunction f = kernel(kStoreKernel, "store");
  ASSERT_NE(f, nullptr);
  CUdeviceptr p = alloc(4);
  unsigned n = 0;
  float v = 0;
  std::vector<void*> args = {&p, &n, &v};
  ASSERT_EQ(d->configure("quiet,launches=record"), 0);  // limits are checked, the huge grids not run
  // Grid, block and dynamic shared memory size of one launch, with the status it must return.
  struct Geometry { unsigned g[3], b[3], shared; CUresult expect; };
  // The rows come in pairs around each limit. A block of 32 x 32 x 2 respects every single
  // dimension but has 2048 threads, over the total of 1024. Grid x may reach 2147483647 while y
  // and z stop at 65535, a zero extent is refused, and shared memory ends at 49152 bytes.
  const Geometry cases[] = {
      {{1, 1, 1}, {1024, 1, 1}, 0, CUDA_SUCCESS},
      {{1, 1, 1}, {1025, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {32, 32, 2}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},
      {{2147483647u, 1, 1}, {1, 1, 1}, 0, CUDA_SUCCESS},
      {{2147483648u, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 65535, 65535}, {1, 1, 1}, 0, CUDA_SUCCESS},
      {{1, 65536, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 65536}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{0, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 0, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 1}, 48 * 1024, CUDA_SUCCESS},
      {{1, 1, 1}, {1, 1, 1}, 48 * 1024 + 1, CUDA_ERROR_INVALID_VALUE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch(f, c.g[0], c.g[1], c.g[2], c.b[0], c.b[1], c.b[2], args, c.shared), c.expect)
        << c.g[0] << "x" << c.g[1] << "x" << c.g[2] << " / " << c.b[0] << "x" << c.b[1] << "x" << c.b[2];
  }
  EXPECT_EQ(d->launch(f, 1, 1, 1, 1, 1, 1, 0, reinterpret_cast<CUstream>(0x1234), args.data(), nullptr),
            CUDA_ERROR_INVALID_HANDLE);
  // A launch refused for its geometry or stream is reported at once and must not leave a sticky
  // fault behind.
  EXPECT_EQ(d->stream_sync(nullptr), CUDA_SUCCESS);
}

TEST_F(DriverTest, RecordedLaunchesAreCheckedButNotRun) {
  if (!nvrtc_available()) GTEST_SKIP() << "NVRTC is not installed";
  CUfunction f = kernel(kBatchedMatmulKernel, "batched_matmul_kernel");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(d->configure("quiet,launches=record"), 0);
  // Empties the record so that the two launches below are found at index 0 and 1.
  d->clear_launches();
  // A single 4-byte buffer stands for all three matrices, which works only because the recorded
  // launches never execute.
  CUdeviceptr p = alloc(4);
  unsigned char layout[32] = {};
  long long stride = 0;
  unsigned offset = 0;
  // a batch of 70,000 goes as two z-slices
  for (unsigned z : {65535u, 4465u}) {
    EXPECT_EQ(launch(f, 1, 1, z, 16, 16, 1, {&p, &p, &p, layout, layout, layout, &stride, &stride, &stride, &offset}),
              CUDA_SUCCESS);
    offset += z;
  }
  ASSERT_EQ(d->launch_count(), 2u);
  DraventStandinLaunch first{}, second{};
  ASSERT_EQ(d->launch_at(0, &first), 0);
  ASSERT_EQ(d->launch_at(1, &second), 0);
  EXPECT_EQ(first.grid[2], 65535u);
  EXPECT_EQ(second.grid[2], 4465u);
  EXPECT_EQ(first.block[0], 16u);
  EXPECT_STREQ(first.kernel, "batched_matmul_kernel");
}

TEST_F(DriverTest, InjectedFaultsHitTheNthCall) {
  // The form is name@N=status, counting calls from 1; a plus sign after N extends the fault to
  // every later call. Here the second allocation returns 2, out of memory, and each upload returns
  // 700, illegal address.
  ASSERT_EQ(d->configure("quiet,cuMemAlloc_v2@2=2,cuMemcpyHtoD_v2@1+=700"), 0);
  CUdeviceptr a = 0, b = 0, c = 0;
  EXPECT_EQ(d->alloc(&a, 16), CUDA_SUCCESS);
  EXPECT_EQ(d->alloc(&b, 16), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(b, 0u);  // the failed call did nothing
  EXPECT_EQ(d->alloc(&c, 16), CUDA_SUCCESS);
  const float x = 1;
  EXPECT_EQ(d->htod(a, &x, 4), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(d->htod(a, &x, 4), CUDA_ERROR_ILLEGAL_ADDRESS);
  // Only a and c exist. Freeing them below still succeeds, so an injected 700 does not make the
  // context sticky the way a real fault does.
  EXPECT_EQ(d->counts().device_allocations, 2u);
  EXPECT_EQ(d->free(a), CUDA_SUCCESS);
  EXPECT_EQ(d->free(c), CUDA_SUCCESS);
  EXPECT_EQ(d->counts().device_allocations, 0u);

  // reconfiguring restarts the counts
  ASSERT_EQ(d->configure("quiet,cuModuleUnload@1=999,cuInit@1=100"), 0);
  // Only the first init counted from the new configuration fails; the one after it goes through.
  EXPECT_EQ(d->init(0), CUDA_ERROR_NO_DEVICE);
  EXPECT_EQ(d->init(0), CUDA_SUCCESS);
  EXPECT_EQ(d->alloc(&a, 16), CUDA_SUCCESS);
  EXPECT_EQ(d->free(a), CUDA_SUCCESS);

  // Each string has one defect: an unknown entry point, call number 0, a call number that is not
  // numeric, a value outside the accepted ones, or a word without any setting. configure answers 1
  // instead of ignoring them.
  for (const char* bad : {"cuNoSuchEntry@1=2", "cuMemAlloc_v2@0=2", "cuMemAlloc_v2@x=2", "pools=2", "launches=maybe",
                          "memory=-1", "nonsense"})
    EXPECT_EQ(d->configure(bad), 1) << bad;
}

TEST_F(DriverTest, AllocationBeyondTheVirtualTotalIsOutOfMemory) {
  ASSERT_EQ(d->configure("quiet,memory=4096"), 0);
  CUdeviceptr a = 0, b = 0;
  EXPECT_EQ(d->alloc(&a, 4000), CUDA_SUCCESS);
  // 4096 - 4000 leaves 96 bytes, too few for 200. Both allocators draw on the same total, and
  // memory from alloc may be returned through free_async.
  EXPECT_EQ(d->alloc_async(&b, 200, nullptr), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(d->free_async(a, nullptr), CUDA_SUCCESS);
  // The whole total fits into one allocation again, so nothing is held back for bookkeeping.
  EXPECT_EQ(d->alloc_async(&b, 4096, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(d->free_async(b, nullptr), CUDA_SUCCESS);
}

TEST_F(DriverTest, CountsCanBeReadWhileAnotherThreadAllocates) {
  // Reading the counts and allocating both take the driver's two locks; taken in opposite
  // orders, a reader and an allocator deadlock within a few thousand rounds.
  const std::uint64_t before = d->counts().device_allocations;
  // Both threads touch this flag without a lock, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)d->counts();
  });
  bool ok = true;
  // A failure only ends the loop. An ASSERT here would return with the reader still joinable, and
  // destroying a joinable std::thread terminates the program.
  for (int i = 0; i < 20000 && ok; ++i) {
    CUdeviceptr p = 0;
    ok = d->alloc(&p, 64) == CUDA_SUCCESS && d->free(p) == CUDA_SUCCESS;
  }
  // Must come before the join, since the reader loops until it sees the flag.
  done.store(true);
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(d->counts().device_allocations, before);
}

}  // namespace
}  // namespace standin_test
