/*
 * Allocates and frees page-locked host memory and copies f32 buffers on the device. The copies
 * share copy_words, which checks the size, binds the context and issues the transfer.
 * cuda_copy_buffer_via_stream and clone_matrix_buffer then call synchronize_default_stream before
 * they report success, while cuda_copy_dtod leaves that wait to its caller. A CommandStream only
 * points at its CudaDevice, which must outlive it.
 */
#include "dravent_cuda/infrastructure/pinned.hpp"

#include <limits>

#include <fmt/format.h>

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::Allocation;
using dravent_core::domain::fail;
using dravent_core::domain::LengthMismatch;
using dravent_core::domain::Transfer;

// Largest element count whose byte size fits u64: one more, 2^62 elements, would be 2^64 bytes and
// wrap to 0.
constexpr std::uint64_t kMaxWords = std::numeric_limits<std::uint64_t>::max() / sizeof(float);  // 2^62 - 1

// The copy itself, once the lengths agree: the byte bound, then bind and
// cuMemcpyDtoD_v2. Empty copies neither bind nor call the driver.
AccelResult<void> copy_words(const CudaDevice& device, CUdeviceptr source, CUdeviceptr destination,
                             std::uint64_t len) {
  if (len > kMaxWords)
    return fail(Allocation{fmt::format("byte count overflow for {0} elements of size {1}", len, sizeof(float))});
  if (len == 0) return {};
  // Named, so that it lives to the end of the function and covers the driver call below.
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  const std::uint64_t bytes = len * sizeof(float);
  const CUresult status = device.context->driver->cuMemcpyDtoD_v2(destination, source, bytes);
  if (status != CUDA_SUCCESS)
    return fail(Transfer{
        fmt::format("command stream copy cuMemcpyDtoD_v2({0} bytes) -> {1}", bytes, static_cast<int>(status))});
  return {};
}

}  // namespace

void release_pinned_host(const SharedContext& context, float* ptr) {
  // reset() sets its pointer to null before calling this, so an empty, moved-from or already reset
  // buffer ends here without a driver call.
  if (ptr == nullptr || !context) return;
  release_in_context(
      *context, [&](const DriverApi& driver) { return driver.cuMemFreeHost(ptr); }, kPinnedEventTarget,
      "CUDA resource release failed; resource retained", "cuMemFreeHost");
}

AccelResult<PinnedHostBuffer> allocate_pinned_host(SharedContext context, std::size_t n) {
  // The empty buffer still takes over the context reference, just as a filled one does.
  if (n == 0) return PinnedHostBuffer(std::move(context), nullptr, 0);
  // The reference handed in is dropped on every failure (it leaves with `context`).
  auto scope = enter_context(*context);
  if (!scope) return fail(scope.error());
  if (n > kMaxWords)
    return fail(Allocation{fmt::format("pinned host buffer of {0} elements overflows byte size", n)});
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * sizeof(float);
  void* host = nullptr;
  const CUresult status = context->driver->cuMemAllocHost_v2(&host, bytes);
  // A null pointer counts as a failure even with a success code, so a buffer returned for n > 0
  // has memory behind it. The message then shows code 0.
  if (status != CUDA_SUCCESS || host == nullptr)
    return fail(Allocation{
        fmt::format("cuMemAllocHost_v2({0} bytes) failed with code {1}", bytes, static_cast<int>(status))});
  // The context is moved only here, after its last use through context->driver above.
  return PinnedHostBuffer(std::move(context), static_cast<float*>(host), n);
}

AccelResult<CommandStream> create_command_stream(const CudaDevice& device) {
  // Stream 0 of the device's context: each copy on it enters that context itself.
  if (auto scope = enter_device_context(device); !scope) return fail(scope.error());
  return CommandStream{&device};
}

AccelResult<void> cuda_copy_dtod(const CommandStream& stream, const CudaBuffer<float>& source,
                                 const CudaBuffer<float>& destination) {
  // copy_words takes a single length for both sides, so a shorter destination has to be refused
  // before it is called.
  if (source.len != destination.len) return fail(LengthMismatch{source.len, destination.len});
  return copy_words(*stream.device, source.ptr, destination.ptr, source.len);
}

AccelResult<void> finish_command_stream(CommandStream&& stream) {
  // Ends the use of this stream for copies: cuda_copy_dtod dereferences the pointer without a
  // test.
  stream.device = nullptr;
  return {};
}

AccelResult<void> synchronize_default_stream(const CudaDevice& device) {
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  const CUresult status = device.context->driver->cuStreamSynchronize(nullptr);
  if (status != CUDA_SUCCESS)
    return fail(Transfer{fmt::format("cuStreamSynchronize(default) -> {0}", static_cast<int>(status))});
  return {};
}

AccelResult<void> cuda_copy_buffer_via_stream(const CudaDevice& device, const CudaBuffer<float>& source,
                                              const CudaBuffer<float>& destination) {
  auto stream = create_command_stream(device);
  if (!stream) return fail(stream.error());
  // A failed copy drops the unfinished stream: no wait on that path.
  if (auto copied = cuda_copy_dtod(*stream, source, destination); !copied) return copied;
  if (auto finished = finish_command_stream(std::move(*stream)); !finished) return finished;
  // Finishing does not block, so this wait is what makes success mean that the copy has been
  // carried out.
  return synchronize_default_stream(device);
}

AccelResult<CudaBuffer<float>> clone_matrix_buffer(const CudaDevice& device, const CudaBuffer<float>& source,
                                                   std::size_t n) {
  if (n > kMaxWords)
    return fail(Allocation{
        fmt::format("Buffer byte size calculation overflows (elements: {0}, element size: {1})", n, sizeof(float))});
  // Starts with address 0 and takes over the allocation as soon as there is one. For n = 0 the
  // address stays 0 and no device memory is requested.
  CudaBuffer<float> copy(0, n, device.context);
  if (n != 0) {
    auto ptr = cuda_mem_alloc(device, static_cast<std::uint64_t>(n) * sizeof(float));
    if (!ptr) return fail(ptr.error());
    copy.ptr = *ptr;
  }
  // Every failure below releases `copy` on the way out.
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  // Tested after the allocation, so when both would fail the caller sees the allocation error, not
  // the mismatch.
  if (source.len != n) return fail(LengthMismatch{source.len, n});
  if (auto copied = copy_words(device, source.ptr, copy.ptr, n); !copied) return fail(copied.error());
  if (auto synced = synchronize_default_stream(device); !synced) return fail(synced.error());
  return copy;
}

AccelResult<std::shared_ptr<CudaBuffer<float>>> cuda_clone_buffer(const CudaDevice& device,
                                                                  const CudaBuffer<float>& source) {
  auto copy = cuda_alloc_f32(device, source.len);
  if (!copy) return fail(copy.error());
  if (auto copied = cuda_copy_buffer_via_stream(device, source, *copy); !copied) return fail(copied.error());
  // Wrapped for sharing only after the copy has completed, so no other holder can see a partly
  // filled buffer.
  return std::make_shared<CudaBuffer<float>>(std::move(*copy));
}

}  // namespace dravent_cuda::infrastructure
