/*
 * Acquires a CUDA device and keeps driver work on the right context of the calling thread.
 * Acquisition runs in a fixed order: capture the thread's context, create and bind a new one under
 * the process-wide creation lock, read limits, capability and properties through it, then run a
 * transfer self test before the handle is handed out. Binding, capture, restoration and
 * destruction are separate steps that operations and releases combine as they need. Driver
 * failures come back as error values carrying the call name and status, except in restoration and
 * destruction, which return nothing and can only log or, for restoration, abort.
 */
#include "dravent_cuda/infrastructure/context.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_cuda/infrastructure/kernel_cache.hpp"

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::AdapterUnavailable;
using dravent_core::domain::DeviceCreation;
using dravent_core::domain::fail;
using dravent_core::domain::Transfer;

// One instance serves the process. The flag is written and read only while the mutex is held, so
// relaxed atomic access is enough: the mutex supplies the ordering.
struct CreationLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

CreationLock& creation_lock() {
  static CreationLock lock;
  return lock;
}

constexpr std::size_t kKernelCacheSegments = 16;

// One row of a query table: `field` points into the caller's result, which must outlive the read,
// and `label` only appears in error texts.
struct AttributeQuery {
  CUdevice_attribute attribute;
  const char* label;
  std::uint32_t* field;
};

// Reads the attributes in order; the first failure stops the reads.
AccelResult<void> read_attributes(const DriverApi& driver, CUdevice device, std::span<const AttributeQuery> queries) {
  for (const AttributeQuery& q : queries) {
    auto value = read_device_attribute(driver, device, q.attribute, q.label);
    // Fields read before the failure keep their values, so the callers return the error and drop
    // the partly filled struct.
    if (!value) return fail(value.error());
    *q.field = *value;
  }
  return {};
}

}  // namespace

// ---- Binding, capture, restore, destroy ---------------------------------------------

AccelResult<void> bind_context(const CudaContext& context) {
  const CUresult status = context.driver->cuCtxSetCurrent(context.handle);
  if (status != CUDA_SUCCESS) {
    // Logged as well as returned, because the release path discards the returned error and the
    // event is then the only trace of it.
    base::emit_error(kContextEventTarget, "CUDA context bind failed", "cuCtxSetCurrent", status);
    return fail(Transfer{fmt::format("cuCtxSetCurrent -> {0}", static_cast<int>(status))});
  }
  return {};
}

AccelResult<void> bind_device_context(const CudaDevice& device) { return bind_context(*device.context); }

// Used ahead of a release, whose caller receives no error, so the failure is logged here.
// `enter_context` does its own capture without logging, since its caller gets the error back.
AccelResult<ContextCapture> capture_current_context(const DriverApi& driver) {
  CUcontext previous = nullptr;
  const CUresult status = driver.cuCtxGetCurrent(&previous);
  if (status != CUDA_SUCCESS) {
    base::emit_error(kContextEventTarget, "CUDA context capture failed; resource retained", "cuCtxGetCurrent",
                     status);
    return fail(Transfer{fmt::format("cuCtxGetCurrent -> {0}", static_cast<int>(status))});
  }
  return ContextCapture{&driver, previous};
}

void restore_context(const ContextCapture& capture) {
  CUresult status = capture.driver->cuCtxSetCurrent(capture.previous);
  if (status == CUDA_SUCCESS) return;
  // A driver torn down at process exit fails every later call, so no work can reach
  // a wrong context; there is nothing left to restore.
  if (status == CUDA_ERROR_DEINITIALIZED) {
    base::emit_error(kContextEventTarget, "CUDA driver deinitialized; context not restored", "cuCtxSetCurrent",
                     status);
    return;
  }
  // The saved context was destroyed since it was captured: another thread dropped its
  // last owner. The driver is sound; the thread is left with no context current.
  if (capture.previous != nullptr &&
      (status == CUDA_ERROR_INVALID_CONTEXT || status == CUDA_ERROR_CONTEXT_IS_DESTROYED)) {
    base::emit_error(kContextEventTarget, "CUDA saved context no longer exists; thread left without a context",
                     "cuCtxSetCurrent", status);
    // Passing null detaches the thread from any context. The result replaces `status`, so if this
    // call fails too, the abort event below reports the second status and not the first. A capture
    // that was already null skips this branch, as it would only repeat the same call.
    status = capture.driver->cuCtxSetCurrent(nullptr);
    if (status == CUDA_SUCCESS) return;
  }
  // The only abort of the CUDA runtime: the driver refused a context it must accept,
  // or refused to clear the thread's context. It is broken, and this thread's next
  // work would go to whatever context it left current.
  base::emit_error(kContextEventTarget, "CUDA context restoration failed; aborting to preserve routing",
                   "cuCtxSetCurrent", status);
  std::abort();
}

// The scope keeps the driver pointer and the previous handle but no share in `context`, so the
// caller must keep the context alive for as long as the scope lasts.
AccelResult<ContextScope> enter_context(const CudaContext& context) {
  CUcontext previous = nullptr;
  if (const CUresult status = context.driver->cuCtxGetCurrent(&previous); status != CUDA_SUCCESS)
    return fail(Transfer{fmt::format("cuCtxGetCurrent -> {0}", static_cast<int>(status))});
  // Already current, so the scope is told not to restore. In nested entries only the outermost one
  // that really switched contexts puts the old one back.
  if (previous == context.handle) return ContextScope({context.driver, previous}, false);
  if (auto bound = bind_context(context); !bound) return fail(bound.error());
  return ContextScope({context.driver, previous}, true);
}

AccelResult<ContextScope> enter_device_context(const CudaDevice& device) { return enter_context(*device.context); }

// Clearing the handle on every path makes a second call a no-op, so an explicit call followed by
// the destructor destroys the context once.
void destroy_context(CudaContext& context) {
  if (context.handle == nullptr) return;
  // In a forked child the handle refers to driver state of the parent, so it is dropped without a
  // driver call.
  if (!context.used_in_owning_process()) {
    context.handle = nullptr;
    return;
  }
  const CUresult status = context.driver->cuCtxDestroy_v2(context.handle);
  if (status != CUDA_SUCCESS)
    base::emit_error(kContextEventTarget, "CUDA context release failed; driver retains context", "cuCtxDestroy_v2",
                     status);
  // Cleared even when the driver refused, so the release is tried once and not repeated by the
  // destructor.
  context.handle = nullptr;
}

CudaContext::~CudaContext() { destroy_context(*this); }

// ---- The creation lock -------------------------------------------------------------------

ContextCreationGuard::ContextCreationGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

// The body runs before `lock_` is destroyed, so the flag is set while the mutex is still held and
// the next thread to lock it sees the poison. Comparing with the count taken at construction
// detects an exception that began during the hold, even if the guard was created while another was
// unwinding. An ordinary error return does not poison, and a moved-from guard owns no lock and
// does nothing.
ContextCreationGuard::~ContextCreationGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
    creation_lock().poisoned.store(true, std::memory_order_relaxed);
}

AccelResult<ContextCreationGuard> lock_context_creation() {
  CreationLock& lock = creation_lock();
  std::unique_lock<std::mutex> held(lock.mutex);
  // Checked after locking, so a thread that was waiting while the holder failed sees the flag too.
  // The local lock is released on this return; on success it moves into the guard and stays held.
  if (lock.poisoned.load(std::memory_order_relaxed))
    return fail(DeviceCreation{"CUDA context creation lock is poisoned"});
  return ContextCreationGuard(std::move(held));
}

// ---- Device queries ------------------------------------------------------------------------

AccelResult<std::uint32_t> read_device_attribute(const DriverApi& driver, CUdevice device,
                                                 CUdevice_attribute attribute, std::string_view label) {
  int value = 0;
  const CUresult status = driver.cuDeviceGetAttribute(&value, attribute, device);
  if (status != CUDA_SUCCESS)
    return fail(DeviceCreation{fmt::format("cuDeviceGetAttribute({0}) -> {1}", label, static_cast<int>(status))});
  // The driver reports a signed int. Without this check a -1 would be cast to 4294967295 and pass
  // for a huge limit.
  if (value < 0) return fail(DeviceCreation{fmt::format("CUDA device attribute {0} is negative: {1}", label, value)});
  return static_cast<std::uint32_t>(value);
}

// The query takes no device: it answers for the context current on the calling thread, so the
// right one must be bound first.
AccelResult<MemoryInfo> read_memory_info(const DriverApi& driver) {
  std::size_t free = 0;
  std::size_t total = 0;
  const CUresult status = driver.cuMemGetInfo_v2(&free, &total);
  if (status != CUDA_SUCCESS)
    return fail(DeviceCreation{fmt::format("cuMemGetInfo_v2 -> {0}", static_cast<int>(status))});
  return MemoryInfo{free, total};
}

AccelResult<DeviceLimits> read_device_limits(const DriverApi& driver, CUdevice device) {
  DeviceLimits limits;
  auto memory = read_memory_info(driver);
  if (!memory) return fail(memory.error());
  limits.total_memory = memory->total;
  const AttributeQuery queries[] = {
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, "max_block_dim_x", &limits.max_block_dim_x},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, "max_block_dim_y", &limits.max_block_dim_y},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, "max_block_dim_z", &limits.max_block_dim_z},
      {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, "max_threads_per_block", &limits.max_threads_per_block},
      {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, "max_shared_memory_per_block",
       &limits.max_shared_memory_per_block},
  };
  if (auto read = read_attributes(driver, device, queries); !read) return fail(read.error());
  return limits;
}

AccelResult<ComputeCapability> read_compute_capability(const DriverApi& driver, CUdevice device) {
  auto major = read_device_attribute(driver, device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR,
                                     "compute_capability_major");
  if (!major) return fail(major.error());
  auto minor = read_device_attribute(driver, device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR,
                                     "compute_capability_minor");
  if (!minor) return fail(minor.error());
  // Both are below 2^31, so the sum fits in 64 bits; the driver reports small numbers.
  const std::uint64_t architecture = 10ull * *major + *minor;
  // Non-negative attributes alone do not guarantee this: a major of 429496730 gives 4294967300,
  // which the cast below would cut to 4. The 64-bit product keeps the true value for the check.
  DRAVENT_INVARIANT(architecture <= std::numeric_limits<std::uint32_t>::max());
  return ComputeCapability{static_cast<std::uint32_t>(architecture)};
}

AccelResult<DeviceProperties> read_device_properties(const DriverApi& driver, CUdevice device) {
  DeviceProperties props;
  // The query table writes 32-bit fields, while these two properties are 64 bits wide, so they are
  // read into locals and widened after the reads succeed.
  std::uint32_t max_shared_per_mp = 0;
  std::uint32_t l2 = 0;
  const AttributeQuery queries[] = {
      {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, "multiprocessor_count", &props.multiprocessor_count},
      {CU_DEVICE_ATTRIBUTE_WARP_SIZE, "warp_size", &props.warp_size},
      {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, "max_threads_per_multiprocessor",
       &props.max_threads_per_multiprocessor},
      {CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR, "max_registers_per_multiprocessor",
       &props.max_registers_per_multiprocessor},
      {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR, "max_shared_memory_per_multiprocessor",
       &max_shared_per_mp},
      {CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, "l2_cache_size", &l2},
  };
  if (auto read = read_attributes(driver, device, queries); !read) return fail(read.error());
  props.max_shared_memory_per_multiprocessor = max_shared_per_mp;
  props.l2_cache_size = l2;
  auto memory = read_memory_info(driver);
  if (!memory) return fail(memory.error());
  props.total_memory = memory->total;
  return props;
}

// ---- Acquisition ---------------------------------------------------------------------------

AccelResult<SharedContext> create_cuda_context(const DriverApi& driver, CUdevice device) {
  CUcontext handle = nullptr;
  // The blocking-sync flag makes a host thread that waits for the device sleep instead of
  // spinning. On success the driver also makes the new context current on this thread.
  const CUresult status = driver.cuCtxCreate_v2(&handle, CU_CTX_SCHED_BLOCKING_SYNC, device);
  if (status != CUDA_SUCCESS)
    return fail(DeviceCreation{
        fmt::format("cuCtxCreate_v2 for CUDA device {0} -> {1}", device, static_cast<int>(status))});
  // Owned from here on: any failure below destroys it.
  auto context = std::make_shared<CudaContext>(&driver, handle, false);
  auto pools = read_device_attribute(driver, device, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED,
                                     "memory_pools_supported");
  if (!pools) return fail(pools.error());
  context->memory_pools_supported = *pools != 0;
  return context;
}

AccelResult<CudaDevice> acquire_cuda_device(std::uint64_t ordinal) {
  // cuDeviceGet takes an int, so 2147483647 is the largest ordinal that passes and 2147483648
  // would turn negative in the cast. The test comes before the driver is loaded, so it gives the
  // same error on a machine without one.
  if (ordinal > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return fail(AdapterUnavailable{fmt::format("CUDA device ordinal {0} exceeds i32 range", ordinal)});
  auto driver_ref = driver_api();
  if (!driver_ref) return fail(driver_ref.error());
  const DriverApi& driver = **driver_ref;

  // The new context is current only while the device is set up; the caller's comes back.
  CUcontext previous = nullptr;
  if (const CUresult status = driver.cuCtxGetCurrent(&previous); status != CUDA_SUCCESS)
    return fail(DeviceCreation{fmt::format("cuCtxGetCurrent -> {0}", static_cast<int>(status))});
  // Declared before the context and the handle, so it is destroyed after them: on a failed
  // acquisition the new context is destroyed first and the caller's is then put back. It runs on
  // success as well, so later work must enter the device's context itself.
  struct RestoreOnExit {
    ContextCapture capture;
    ~RestoreOnExit() { restore_context(capture); }
  } restore{{&driver, previous}};

  CUdevice device = 0;
  const CUresult got = driver.cuDeviceGet(&device, static_cast<int>(ordinal));
  if (got != CUDA_SUCCESS) {
    std::string text = fmt::format("cuDeviceGet({0}) -> {1}", ordinal, static_cast<int>(got));
    // These two statuses mean that no such device exists. Other statuses count as a failure to set
    // up a device and get the other error kind.
    if (got == CUDA_ERROR_NO_DEVICE || got == CUDA_ERROR_INVALID_DEVICE) return fail(AdapterUnavailable{text});
    return fail(DeviceCreation{text});
  }

  // Lives outside the locked block so that the context survives the release of the guard.
  SharedContext context;
  {
    // Held from just before creation until the new context is current, never longer.
    auto guard = lock_context_creation();
    if (!guard) return fail(guard.error());
    auto created = create_cuda_context(driver, device);
    if (!created) return fail(created.error());
    context = std::move(*created);
    if (auto bound = bind_context(*context); !bound) return fail(bound.error());
  }

  // Runs after the lock is released, but still relies on the context bound above, because the
  // memory query inside has no device argument.
  auto limits = read_device_limits(driver, device);
  if (!limits) return fail(limits.error());
  auto capability = read_compute_capability(driver, device);
  if (!capability) return fail(capability.error());
  auto properties = read_device_properties(driver, device);
  if (!properties) return fail(properties.error());

  // The handle takes over the only reference to the context. The two caches are separate maps with
  // the same key type, so a kernel stored in one is not found through the other.
  CudaDevice result{
      *limits,
      *capability,
      std::move(context),
      quelt_sync::concurrent_map_new<KernelKey, SharedKernel>(kKernelCacheSegments),
      quelt_sync::concurrent_map_new<KernelKey, SharedKernel>(kKernelCacheSegments),
      std::make_shared<const DeviceProperties>(*properties),
  };
  // A device that cannot round-trip one value through its memory is refused; the
  // handle (context and caches) goes with the error.
  if (auto checked = run_transfer_self_test(result); !checked) return fail(checked.error());
  return result;
}

AccelResult<CudaDevice> acquire_cuda_device_default() { return acquire_cuda_device(0); }

}  // namespace dravent_cuda::infrastructure
