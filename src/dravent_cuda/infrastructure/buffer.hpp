#pragma once
// Typed device buffers and every transfer between host memory and a buffer. All
// work goes to the legacy default stream of the device's context and every call is
// synchronous for the caller: a download's data is in host memory when it returns,
// and host memory given to an upload or write may be reused at once. Each call binds
// the device's context on the calling thread before its first driver call; empty
// requests make no driver call at all.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravent_cuda/infrastructure/context.hpp"

namespace dravent_cuda::infrastructure {

// Element types of device buffers: 4 bytes (f32, u32 indices, the self-test word)
// or 8 bytes (pairs of f32, the 8-byte tables of the decomposition passes).
template <typename T>
concept DeviceElement = std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8);
template <typename T>
concept DeviceWord = DeviceElement<T> && sizeof(T) == 4;
template <typename T>
concept DevicePair = DeviceElement<T> && sizeof(T) == 8;

// (real, imaginary), the form of complex eigenvalues on the device.
using F32Pair = std::array<float, 2>;

// Releases one device allocation of `context` (capture, bind, free, restore) and then
// drops the reference. cuMemFreeAsync on stream 0 when the context uses memory pools,
// else cuMemFree_v2; a failed free is logged and the allocation retained. A zero
// pointer or a missing context releases nothing.
void cuda_release_buffer(SharedContext context, CUdeviceptr ptr);

// `len` elements of T in device memory. `ptr` is 0 exactly when `len` is 0; an empty
// buffer still holds its context, so ownership checks treat it like any other. Move
// only; the last holder releases the memory (share it through std::shared_ptr).
template <DeviceElement T>
struct CudaBuffer {
  CUdeviceptr ptr = 0;
  std::size_t len = 0;
  SharedContext context;
  MemoryTier tier = MemoryTier::Device;

  CudaBuffer() = default;
  CudaBuffer(CUdeviceptr p, std::size_t n, SharedContext c) noexcept : ptr(p), len(n), context(std::move(c)) {}
  CudaBuffer(CudaBuffer&& o) noexcept
      : ptr(std::exchange(o.ptr, 0)), len(std::exchange(o.len, 0)), context(std::move(o.context)), tier(o.tier) {}
  CudaBuffer& operator=(CudaBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      ptr = std::exchange(o.ptr, 0);
      len = std::exchange(o.len, 0);
      context = std::move(o.context);
      tier = o.tier;
    }
    return *this;
  }
  CudaBuffer(const CudaBuffer&) = delete;
  CudaBuffer& operator=(const CudaBuffer&) = delete;
  ~CudaBuffer() { reset(); }

  // Releases the memory and the context reference now.
  void reset() noexcept {
    len = 0;
    cuda_release_buffer(std::move(context), std::exchange(ptr, 0));
  }
  std::uint64_t byte_size() const { return static_cast<std::uint64_t>(len) * sizeof(T); }
  bool empty() const { return len == 0; }
};

// A placement request. Kind 0 is the default; kind 3 is budget-only and the only one
// whose tier is read. Kinds 1, 2 and 4 have no meaning of their own and act as 0.
struct BufferPlacement {
  std::uint8_t kind = 0;
  MemoryTier tier = MemoryTier::Device;
};
inline constexpr std::uint8_t kBudgetOnlyPlacement = 3;

// Device, or Allocation "CUDA primary buffers cannot be allocated from budget-only
// tier {0}" for a budget-only Registers or SharedMem request.
AccelResult<MemoryTier> check_allocation_tier(BufferPlacement placement);

// `bytes` (> 0) of device memory: cuMemAllocAsync on stream 0 with memory pools,
// else cuMemAlloc_v2. Binds the device's context first.
AccelResult<CUdeviceptr> cuda_mem_alloc(const CudaDevice& device, std::uint64_t bytes);

namespace detail {
// The device memory of n elements of elem_size bytes (0 for n = 0), with the size
// bound, the placement check and an optional zero fill; on a failed fill the memory
// is released before returning.
AccelResult<CUdeviceptr> allocate_elements(const CudaDevice& device, std::size_t n, std::size_t elem_size,
                                           BufferPlacement placement, bool zeroed);
// A new allocation holding `bytes` copied from `host` (0 for an empty slice).
AccelResult<CUdeviceptr> upload_bytes(const CudaDevice& device, const void* host, std::uint64_t bytes,
                                      BufferPlacement placement);
// Binds, then cuMemcpyDtoH_v2; "download cuMemcpyDtoH_v2({0} bytes) -> {1}".
AccelResult<void> download_bytes(const CudaDevice& device, void* host, CUdeviceptr ptr, std::uint64_t bytes);
// Binds, then cuMemcpyHtoD_v2; "<label> cuMemcpyHtoD_v2({0} bytes) -> {1}".
AccelResult<void> write_bytes(const CudaDevice& device, CUdeviceptr ptr, const void* host, std::uint64_t bytes,
                              const char* label);
AccelResult<void> write_sub_bytes(const CudaDevice& device, CUdeviceptr ptr, std::size_t buffer_len,
                                  std::size_t offset, const void* host, std::size_t count, std::size_t elem_size);
AcceleratorError download_allocation_error(std::size_t n, bool capacity_exceeded);
AcceleratorError length_mismatch(std::uint64_t host, std::uint64_t device);
}  // namespace detail

// n elements of T, contents undefined (zeroed: every byte 0). n = 0 gives an empty
// buffer holding the context, with no driver call. n * sizeof(T) must fit 64 bits:
// Allocation "Buffer byte size calculation overflows (elements: {0}, element size: {1})".
template <DeviceElement T>
AccelResult<CudaBuffer<T>> cuda_alloc_elements(const CudaDevice& device, std::size_t n, BufferPlacement placement,
                                               bool zeroed) {
  auto ptr = detail::allocate_elements(device, n, sizeof(T), placement, zeroed);
  if (!ptr) return std::unexpected(std::move(ptr.error()));
  return CudaBuffer<T>(*ptr, n, device.context);
}

inline AccelResult<CudaBuffer<float>> cuda_alloc_f32(const CudaDevice& device, std::size_t n,
                                                     BufferPlacement placement = {}) {
  return cuda_alloc_elements<float>(device, n, placement, false);
}
inline AccelResult<CudaBuffer<float>> cuda_alloc_zeroed(const CudaDevice& device, std::size_t n,
                                                        BufferPlacement placement = {}) {
  return cuda_alloc_elements<float>(device, n, placement, true);
}
template <DevicePair T = F32Pair>
AccelResult<CudaBuffer<T>> cuda_alloc_zeroed_pairs(const CudaDevice& device, std::size_t n,
                                                   BufferPlacement placement = {}) {
  return cuda_alloc_elements<T>(device, n, placement, true);
}

// `Allocation` "a CUDA buffer of {0} bytes exceeds the device's total memory of {1}
// bytes" when `bytes` exceed the device's total memory, which no allocation can.
AccelResult<void> cuda_check_capacity(const CudaDevice& device, std::uint64_t bytes);

// A new buffer holding a copy of `host`.
template <DeviceElement T>
AccelResult<CudaBuffer<T>> cuda_upload(const CudaDevice& device, std::span<const T> host,
                                       BufferPlacement placement = {}) {
  auto ptr = detail::upload_bytes(device, host.data(), host.size_bytes(), placement);
  if (!ptr) return std::unexpected(std::move(ptr.error()));
  return CudaBuffer<T>(*ptr, host.size(), device.context);
}
inline AccelResult<CudaBuffer<float>> cuda_upload_f32(const CudaDevice& device, std::span<const float> host,
                                                      BufferPlacement placement = {}) {
  return cuda_upload<float>(device, host, placement);
}
inline AccelResult<CudaBuffer<std::uint32_t>> cuda_upload_f32(const CudaDevice& device,
                                                              std::span<const std::uint32_t> host,
                                                              BufferPlacement placement = {}) {
  return cuda_upload<std::uint32_t>(device, host, placement);
}
template <DevicePair T = F32Pair>
AccelResult<CudaBuffer<T>> cuda_upload_pairs(const CudaDevice& device, std::type_identity_t<std::span<const T>> host,
                                             BufferPlacement placement = {}) {
  return cuda_upload<T>(device, host, placement);
}

// The whole buffer in a new host vector. Failing to reserve it is Allocation "CUDA
// host download allocation for {0} elements failed: {1}".
template <DeviceElement T>
AccelResult<std::vector<T>> cuda_download(const CudaDevice& device, const CudaBuffer<T>& buffer) {
  const std::size_t n = buffer.len;
  if (n == 0) return std::vector<T>{};
  std::vector<T> host;
  if (n > host.max_size()) return std::unexpected(detail::download_allocation_error(n, true));
  try {
    host.resize(n);
  } catch (const std::length_error&) {
    return std::unexpected(detail::download_allocation_error(n, true));
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::download_allocation_error(n, false));
  }
  auto copied = detail::download_bytes(device, host.data(), buffer.ptr, buffer.byte_size());
  if (!copied) return std::unexpected(std::move(copied.error()));
  return host;
}
inline AccelResult<std::vector<float>> cuda_download_f32(const CudaDevice& device, const CudaBuffer<float>& buffer) {
  return cuda_download<float>(device, buffer);
}
template <DevicePair T>
AccelResult<std::vector<T>> cuda_download_pairs(const CudaDevice& device, const CudaBuffer<T>& buffer) {
  return cuda_download<T>(device, buffer);
}

// The single element of a one-element buffer given by pointer and length; any other
// length is LengthMismatch{host: 1, device: len}.
template <DeviceWord T>
AccelResult<void> cuda_read_scalar(const CudaDevice& device, CUdeviceptr ptr, std::size_t len, T& destination) {
  if (len != 1) return std::unexpected(detail::length_mismatch(1, len));
  return detail::download_bytes(device, &destination, ptr, sizeof(T));
}

// The buffer's elements into `host`, whose length must match.
template <DeviceWord T>
AccelResult<void> cuda_read_into(const CudaDevice& device, const CudaBuffer<T>& buffer,
                                 std::type_identity_t<std::span<T>> host) {
  if (host.size() != buffer.len) return std::unexpected(detail::length_mismatch(host.size(), buffer.len));
  if (host.empty()) return {};
  return detail::download_bytes(device, host.data(), buffer.ptr, host.size_bytes());
}

// `host` over the whole buffer; the lengths must match.
template <DeviceWord T>
AccelResult<void> write_buffer(const CudaDevice& device, const CudaBuffer<T>& buffer,
                               std::type_identity_t<std::span<const T>> host) {
  if (host.size() != buffer.len) return std::unexpected(detail::length_mismatch(host.size(), buffer.len));
  if (host.empty()) return {};
  return detail::write_bytes(device, buffer.ptr, host.data(), host.size_bytes(), "write_buffer");
}

// `host` into the buffer from element `offset`; offset + host.size() must not pass
// the buffer's end.
template <DevicePair T>
AccelResult<void> write_sub_buffer(const CudaDevice& device, const CudaBuffer<T>& buffer, std::size_t offset,
                                   std::type_identity_t<std::span<const T>> host) {
  return detail::write_sub_bytes(device, buffer.ptr, buffer.len, offset, host.data(), host.size(), sizeof(T));
}

// Allocates a zeroed word, writes the integer 42 and reads it back: a device that
// cannot round-trip it is refused with DeviceCreation "CUDA acquisition transfer
// readback mismatch". Run by every acquisition.
AccelResult<void> run_transfer_self_test(const CudaDevice& device);

}  // namespace dravent_cuda::infrastructure
