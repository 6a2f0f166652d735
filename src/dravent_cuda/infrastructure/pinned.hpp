#pragma once
// Page-locked host buffers (the staging memory of the blocked decompositions), the
// command stream that scopes device-to-device copies, the wait for the default
// stream, and the device copies built on them. Everything runs on the legacy
// default stream of the device's context.
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "dravent_cuda/infrastructure/buffer.hpp"

namespace dravent_cuda::infrastructure {

// cuMemFreeHost of `ptr` under its context (capture, bind, free, restore); a failure
// is logged and the memory retained. A null pointer releases nothing.
void release_pinned_host(const SharedContext& context, float* ptr);

// Page-locked host memory for `len` f32, readable and writable by the host directly
// and a valid source or target of asynchronous copies. Move only; keeps its context
// alive and frees the memory when dropped.
struct PinnedHostBuffer {
  SharedContext context;
  float* ptr = nullptr;  // null when empty
  std::size_t len = 0;

  PinnedHostBuffer() = default;
  PinnedHostBuffer(SharedContext c, float* p, std::size_t n) noexcept : context(std::move(c)), ptr(p), len(n) {}
  PinnedHostBuffer(PinnedHostBuffer&& o) noexcept
      : context(std::move(o.context)), ptr(std::exchange(o.ptr, nullptr)), len(std::exchange(o.len, 0)) {}
  PinnedHostBuffer& operator=(PinnedHostBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      context = std::move(o.context);
      ptr = std::exchange(o.ptr, nullptr);
      len = std::exchange(o.len, 0);
    }
    return *this;
  }
  PinnedHostBuffer(const PinnedHostBuffer&) = delete;
  PinnedHostBuffer& operator=(const PinnedHostBuffer&) = delete;
  ~PinnedHostBuffer() { reset(); }

  void reset() noexcept {
    release_pinned_host(context, std::exchange(ptr, nullptr));
    len = 0;
    context.reset();
  }
  std::span<float> data() { return {ptr, len}; }
  std::span<const float> data() const { return {ptr, len}; }
};

// n f32 of page-locked memory (cuMemAllocHost_v2 of 4n bytes) in the given context,
// whose reference is handed over. n = 0 makes no driver call.
AccelResult<PinnedHostBuffer> allocate_pinned_host(SharedContext context, std::size_t n);

// A copy scope over one device, confined to the call that creates it. Copies are
// issued at once on stream 0; finishing waits for nothing.
struct CommandStream {
  const CudaDevice* device = nullptr;
};

// Binds the device's context and opens a stream over it.
AccelResult<CommandStream> create_command_stream(const CudaDevice& device);
// source into destination (equal lengths: else LengthMismatch{source, destination}).
// Queued on stream 0, not waited for. Empty copies make no driver call.
AccelResult<void> cuda_copy_dtod(const CommandStream& stream, const CudaBuffer<float>& source,
                                 const CudaBuffer<float>& destination);
// Ends the scope; always succeeds.
AccelResult<void> finish_command_stream(CommandStream&& stream);
// Waits for all work on stream 0 of the device's context.
AccelResult<void> synchronize_default_stream(const CudaDevice& device);
// Stream, copy, finish, then wait for the default stream (not after a failed copy).
AccelResult<void> cuda_copy_buffer_via_stream(const CudaDevice& device, const CudaBuffer<float>& source,
                                              const CudaBuffer<float>& destination);
// A new buffer of n f32 holding a copy of `source` (whose length must be n), complete
// on the device when this returns.
AccelResult<CudaBuffer<float>> clone_matrix_buffer(const CudaDevice& device, const CudaBuffer<float>& source,
                                                   std::size_t n);
// A new shared buffer holding a copy of `source`: the CUDA storage of a new array.
AccelResult<std::shared_ptr<CudaBuffer<float>>> cuda_clone_buffer(const CudaDevice& device,
                                                                  const CudaBuffer<float>& source);

}  // namespace dravent_cuda::infrastructure
