#pragma once
// The CUDA device handle and its shared context: acquisition, the limits and
// properties read from the device, and the routing of driver work to the right
// context. A CUDA context is current per thread, so every operation and every
// release enters its device's context on the calling thread for its driver calls and
// puts the thread's previous context back when it ends: no call leaves its own
// context behind, where a later release could find it destroyed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/event.hpp"
#include "dravent_core/domain/memory_tier.hpp"
#include "dravent_cuda/infrastructure/driver.hpp"
#include "dravent_cuda/infrastructure/kernel_key.hpp"
#include "platform/process.hpp"
#include "quelt_sync/concurrent_hash_map.hpp"

namespace dravent_cuda::infrastructure {

// Targets of the structured ERROR events of the CUDA runtime.
inline constexpr std::string_view kContextEventTarget = "dravent_cuda::infrastructure::device::context";
inline constexpr std::string_view kCompilerEventTarget = "dravent_cuda::infrastructure::compiler";
inline constexpr std::string_view kBufferEventTarget = "dravent_cuda::infrastructure::buffer";
inline constexpr std::string_view kPinnedEventTarget = "dravent_cuda::infrastructure::pinned";

// The placement tiers of device memory; every CUDA buffer is `Device`.
using dravent_core::domain::MemoryTier;
using dravent_core::domain::to_string;

// One driver context. Shared by every copy of the device handle, every buffer,
// pinned buffer and compiled kernel made in it; destroyed (cuCtxDestroy_v2) when
// the last of them goes. It belongs to the process that created it: a child made by
// fork() inherits the value but not the driver state behind it, so there every
// release through it is skipped and its memory stays with the parent's driver.
struct CudaContext {
  const DriverApi* driver = nullptr;
  CUcontext handle = nullptr;
  bool memory_pools_supported = false;  // allocate and free on stream 0 from the pool
  platform::OwningProcess owner;

  bool used_in_owning_process() const { return owner.is_current(); }

  CudaContext(const DriverApi* d, CUcontext h, bool pools) : driver(d), handle(h), memory_pools_supported(pools) {}
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  ~CudaContext();
};
using SharedContext = std::shared_ptr<CudaContext>;

struct DeviceLimits {
  std::uint64_t total_memory = 0;
  std::uint32_t max_block_dim_x = 0;
  std::uint32_t max_block_dim_y = 0;
  std::uint32_t max_block_dim_z = 0;
  std::uint32_t max_threads_per_block = 0;
  std::uint32_t max_shared_memory_per_block = 0;
  bool operator==(const DeviceLimits&) const = default;
};

struct ComputeCapability {
  std::uint32_t architecture = 0;  // 10 * major + minor: capability 8.6 is 86
  bool operator==(const ComputeCapability&) const = default;
};

struct DeviceProperties {
  std::uint32_t multiprocessor_count = 0;
  std::uint32_t warp_size = 0;
  std::uint32_t max_threads_per_multiprocessor = 0;
  std::uint32_t max_registers_per_multiprocessor = 0;
  std::uint64_t max_shared_memory_per_multiprocessor = 0;
  std::uint64_t l2_cache_size = 0;
  std::uint64_t total_memory = 0;
  MemoryTier tier = MemoryTier::Device;
  bool operator==(const DeviceProperties&) const = default;
};

struct CompiledKernel;
using SharedKernel = std::shared_ptr<CompiledKernel>;
// Per-device kernel cache: key -> once-initialised cell of a shared compiled kernel.
using KernelCache = quelt_sync::ConcurrentHashMap<KernelKey, SharedKernel>;
using KernelCell = quelt_sync::SharedOnceCell<SharedKernel>;

// The handle of one acquired device. A small value: copies share the context, the
// caches and the properties, so every copy (held by arrays, sparse matrices,
// kernels) stays usable after the Python Device object is gone.
struct CudaDevice {
  DeviceLimits limits;
  ComputeCapability capability;
  SharedContext context;
  std::shared_ptr<KernelCache> kernels;                // the operations' kernels
  std::shared_ptr<KernelCache> decomposition_kernels;  // the decomposition passes' kernels
  std::shared_ptr<const DeviceProperties> properties;  // always filled by acquisition
};

// The device of `ordinal`, with a new context current on the calling thread.
AccelResult<CudaDevice> acquire_cuda_device(std::uint64_t ordinal);
// Ordinal 0, the device the Python layer uses.
AccelResult<CudaDevice> acquire_cuda_device_default();

AccelResult<SharedContext> create_cuda_context(const DriverApi& driver, CUdevice device);
// The non-negative value of one attribute; `label` names it in errors.
AccelResult<std::uint32_t> read_device_attribute(const DriverApi& driver, CUdevice device,
                                                 CUdevice_attribute attribute, std::string_view label);
struct MemoryInfo {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
AccelResult<MemoryInfo> read_memory_info(const DriverApi& driver);
// These three need the device's context current on the calling thread.
AccelResult<DeviceLimits> read_device_limits(const DriverApi& driver, CUdevice device);
AccelResult<ComputeCapability> read_compute_capability(const DriverApi& driver, CUdevice device);
AccelResult<DeviceProperties> read_device_properties(const DriverApi& driver, CUdevice device);

// The process-wide lock that serialises context creation. A stop or allocation
// failure escaping while it is held poisons it for the rest of the process, and
// every later acquisition then fails.
class ContextCreationGuard {
 public:
  ContextCreationGuard(ContextCreationGuard&&) = default;
  ~ContextCreationGuard();

 private:
  friend AccelResult<ContextCreationGuard> lock_context_creation();
  explicit ContextCreationGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int uncaught_ = 0;
};
// The held lock, or DeviceCreation "CUDA context creation lock is poisoned".
AccelResult<ContextCreationGuard> lock_context_creation();

// Makes the context current on the calling thread; a failure is logged and
// returned as Transfer "cuCtxSetCurrent -> {0}".
AccelResult<void> bind_context(const CudaContext& context);
AccelResult<void> bind_device_context(const CudaDevice& device);

// The context current before a release, to be put back afterwards.
struct ContextCapture {
  const DriverApi* driver = nullptr;
  CUcontext previous = nullptr;  // null: no context was current
};
AccelResult<ContextCapture> capture_current_context(const DriverApi& driver);
// Puts the captured context back. A captured context destroyed since (on another
// thread, by its last owner) cannot be put back: that is logged and the thread is
// left with no context current. A driver deinitialised at process exit is logged
// and left alone. Any other failure is logged and ends the process at once, since
// later work on this thread would otherwise reach the wrong context.
void restore_context(const ContextCapture& capture);

// An operation's hold on its context: entered by `enter_context`, which binds the
// context unless it is current already, and left by the destructor, which restores
// the context the thread had before. Nested entries of one context make no driver
// call beyond the capture.
class ContextScope {
 public:
  ContextScope(ContextScope&& other) : capture_(other.capture_), restore_(std::exchange(other.restore_, false)) {}
  ContextScope& operator=(ContextScope&&) = delete;
  ~ContextScope() {
    if (restore_) restore_context(capture_);
  }

 private:
  friend AccelResult<ContextScope> enter_context(const CudaContext& context);
  ContextScope(ContextCapture capture, bool restore) : capture_(capture), restore_(restore) {}
  ContextCapture capture_;
  bool restore_ = false;
};
// The context current on the calling thread until the scope ends. A failed capture
// is Transfer "cuCtxGetCurrent -> {0}"; a failed bind as `bind_context`.
AccelResult<ContextScope> enter_context(const CudaContext& context);
AccelResult<ContextScope> enter_device_context(const CudaDevice& device);

// One release call of a resource of `owner`: capture the thread's context, bind the
// owner's (unless it is the current one), run `call` (which returns the driver's
// status), restore. A failed
// capture or bind leaves the resource allocated (both are logged); a failed call is
// logged under `target` with `message`, and the resource stays allocated. The
// caller never sees an error. In another process than the context's it does nothing.
template <typename Call>
void release_in_context(const CudaContext& owner, Call&& call, std::string_view target, std::string_view message,
                        std::string_view operation) {
  if (!owner.used_in_owning_process()) return;
  auto capture = capture_current_context(*owner.driver);
  if (!capture) return;
  const bool rebind = capture->previous != owner.handle;
  if (!rebind || bind_context(owner)) {
    const CUresult status = std::forward<Call>(call)(*owner.driver);
    if (status != CUDA_SUCCESS) base::emit_error(target, message, operation, static_cast<std::int32_t>(status));
  }
  if (rebind) restore_context(*capture);
}

// cuCtxDestroy_v2 on the handle directly (no binding needed: the handle names the
// context); a failure is logged and the driver keeps the context. In another process
// than the context's only the handle is forgotten.
void destroy_context(CudaContext& context);

}  // namespace dravent_cuda::infrastructure
