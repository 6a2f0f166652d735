/*
 * Allocates, fills, copies and frees raw device memory through the CUDA driver, as the untyped
 * layer beneath the buffer templates. Sizes are checked first, then the context is bound for the
 * rest of the call, and a failing driver status becomes an Allocation or Transfer error naming the
 * driver function. A pointer has no owner until a template wraps it in a buffer, so a function
 * that allocates and then fails to fill must free it itself. The context's pool flag picks both
 * the allocating and the freeing call, which keeps the two matched.
 */
#include "dravent_cuda/infrastructure/buffer.hpp"

#include <fmt/format.h>

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::Allocation;
using dravent_core::domain::DeviceCreation;
using dravent_core::domain::fail;
using dravent_core::domain::LengthMismatch;
using dravent_core::domain::Transfer;

// n * elem_size fits in 64 bits exactly when n < 2^64 / elem_size (2^62 for 4-byte
// elements, 2^61 for 8-byte ones).
bool byte_size_fits(std::uint64_t n, std::size_t elem_size) {
  // Dividing the limit avoids computing a product that could wrap; elem_size must not be 0.
  return n <= std::numeric_limits<std::uint64_t>::max() / elem_size;
}

}  // namespace

// Takes the context by value so that it stays alive until the free has finished, even when the
// caller has given up its own reference.
void cuda_release_buffer(SharedContext context, CUdeviceptr ptr) {
  if (ptr == 0 || !context) return;
  const bool pools = context->memory_pools_supported;
  release_in_context(
      *context,
      [&](const DriverApi& driver) { return pools ? driver.cuMemFreeAsync(ptr, nullptr) : driver.cuMemFree_v2(ptr); },
      kBufferEventTarget, "CUDA buffer release failed; allocation retained",
      pools ? "cuMemFreeAsync" : "cuMemFree_v2");
  // The reference goes last: it may be the context's final one.
}

// The tier counts only together with the budget-only kind: kind 0 with Registers still yields
// Device, while kind 3 with Registers is refused.
AccelResult<MemoryTier> check_allocation_tier(BufferPlacement placement) {
  if (placement.kind == kBudgetOnlyPlacement &&
      (placement.tier == MemoryTier::Registers || placement.tier == MemoryTier::SharedMem))
    return fail(Allocation{fmt::format("CUDA primary buffers cannot be allocated from budget-only tier {0}",
                                       to_string(placement.tier))});
  return MemoryTier::Device;
}

// The caller owns the returned pointer and must hand it to cuda_release_buffer or to a buffer.
AccelResult<CUdeviceptr> cuda_mem_alloc(const CudaDevice& device, std::uint64_t bytes) {
  const CudaContext& context = *device.context;
  auto scope = enter_context(context);
  if (!scope) return fail(scope.error());
  CUdeviceptr ptr = 0;
  const bool pools = context.memory_pools_supported;
  const CUresult status = pools ? context.driver->cuMemAllocAsync(&ptr, bytes, nullptr)
                                : context.driver->cuMemAlloc_v2(&ptr, bytes);
  if (status != CUDA_SUCCESS)
    return fail(Allocation{fmt::format("the CUDA driver {0}({1} bytes) -> {2}",
                                       pools ? "cuMemAllocAsync" : "cuMemAlloc_v2", bytes, static_cast<int>(status))});
  return ptr;
}

namespace detail {

// The size and placement checks run before the empty case, so a refused budget-only request fails
// for n = 0 too.
AccelResult<CUdeviceptr> allocate_elements(const CudaDevice& device, std::size_t n, std::size_t elem_size,
                                           BufferPlacement placement, bool zeroed) {
  if (!byte_size_fits(n, elem_size))
    return fail(Allocation{
        fmt::format("Buffer byte size calculation overflows (elements: {0}, element size: {1})", n, elem_size)});
  if (auto tier = check_allocation_tier(placement); !tier) return fail(tier.error());
  if (n == 0) return CUdeviceptr{0};
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * elem_size;
  // Entered here so the allocation and the fill share one bind.
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  auto ptr = cuda_mem_alloc(device, bytes);
  // Passes on a failed allocation as well as memory whose contents the caller did not ask to have
  // cleared.
  if (!ptr || !zeroed) return ptr;
  const CUresult status = device.context->driver->cuMemsetD8_v2(*ptr, 0, bytes);
  if (status != CUDA_SUCCESS) {
    // No buffer owns the pointer yet, so without this the memory would leak.
    cuda_release_buffer(device.context, *ptr);
    return fail(Transfer{fmt::format("zero-init cuMemsetD8_v2 -> {0}", static_cast<int>(status))});
  }
  return ptr;
}

// The host range must hold `bytes` readable bytes. As with allocation, placement is judged before
// the empty case, and a failed copy frees the new memory before the error is returned.
AccelResult<CUdeviceptr> upload_bytes(const CudaDevice& device, const void* host, std::uint64_t bytes,
                                      BufferPlacement placement) {
  if (auto tier = check_allocation_tier(placement); !tier) return fail(tier.error());
  if (bytes == 0) return CUdeviceptr{0};
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  auto ptr = cuda_mem_alloc(device, bytes);
  if (!ptr) return ptr;
  const CUresult status = device.context->driver->cuMemcpyHtoD_v2(*ptr, host, bytes);
  if (status != CUDA_SUCCESS) {
    cuda_release_buffer(device.context, *ptr);
    return fail(Transfer{fmt::format("upload cuMemcpyHtoD_v2({0} bytes) -> {1}", bytes, static_cast<int>(status))});
  }
  return ptr;
}

// Does no length check: `host` must have room for `bytes`, which the templates ensure by sizing or
// comparing first.
AccelResult<void> download_bytes(const CudaDevice& device, void* host, CUdeviceptr ptr, std::uint64_t bytes) {
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  const CUresult status = device.context->driver->cuMemcpyDtoH_v2(host, ptr, bytes);
  if (status != CUDA_SUCCESS)
    return fail(Transfer{fmt::format("download cuMemcpyDtoH_v2({0} bytes) -> {1}", bytes, static_cast<int>(status))});
  return {};
}

// The label opens the error text, so a failure names the operation that asked for the write.
// Lengths are the caller's duty here too.
AccelResult<void> write_bytes(const CudaDevice& device, CUdeviceptr ptr, const void* host, std::uint64_t bytes,
                              const char* label) {
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  const CUresult status = device.context->driver->cuMemcpyHtoD_v2(ptr, host, bytes);
  if (status != CUDA_SUCCESS)
    return fail(
        Transfer{fmt::format("{0} cuMemcpyHtoD_v2({1} bytes) -> {2}", label, bytes, static_cast<int>(status))});
  return {};
}

AccelResult<void> write_sub_bytes(const CudaDevice& device, CUdeviceptr ptr, std::size_t buffer_len,
                                  std::size_t offset, const void* host, std::size_t count, std::size_t elem_size) {
  std::size_t end = 0;
  // Tested before the bound because a wrapped sum could pass it: offset 2^64 - 1 with count 2
  // would give an end of 1.
  if (__builtin_add_overflow(offset, count, &end))
    return fail(Allocation{fmt::format("offset {0} + host.len() {1} overflows usize", offset, count)});
  // An end equal to the length is allowed. Offset 3 with 2 elements in a buffer of 4 reports {5,
  // 4}: the end reached, not the host's own length.
  if (end > buffer_len) return fail(LengthMismatch{end, buffer_len});
  // An empty write succeeds at any offset up to and including the buffer's length, without binding
  // the context.
  if (count == 0) return {};
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  // Guards the product added to the pointer below; for 8-byte elements, offset 2 becomes 16 bytes.
  if (!byte_size_fits(offset, elem_size))
    return fail(Allocation{fmt::format("byte offset calculation overflows u64 for offset {0}", offset)});
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * elem_size;
  const CUresult status =
      device.context->driver->cuMemcpyHtoD_v2(ptr + static_cast<std::uint64_t>(offset) * elem_size, host, bytes);
  if (status != CUDA_SUCCESS)
    return fail(
        Transfer{fmt::format("write_sub_buffer cuMemcpyHtoD_v2({0} bytes) -> {1}", bytes, static_cast<int>(status))});
  return {};
}

// The flag separates a count no vector can hold from a plain allocation failure; only the end of
// the message differs.
AcceleratorError download_allocation_error(std::size_t n, bool capacity_exceeded) {
  return Allocation{fmt::format(
      "CUDA host download allocation for {0} elements failed: memory allocation failed{1}", n,
      capacity_exceeded ? " because the computed capacity exceeded the collection's maximum"
                        : " because the memory allocator returned an error")};
}

AcceleratorError length_mismatch(std::uint64_t host, std::uint64_t device) { return LengthMismatch{host, device}; }

}  // namespace detail

AccelResult<void> cuda_check_capacity(const CudaDevice& device, std::uint64_t bytes) {
  const std::uint64_t total = device.limits.total_memory;
  // Compares with total memory, not free memory, so passing does not promise that an allocation
  // will succeed. A request equal to the total passes.
  if (bytes > total)
    return fail(Allocation{
        fmt::format("a CUDA buffer of {0} bytes exceeds the device's total memory of {1} bytes", bytes, total)});
  return {};
}

AccelResult<void> run_transfer_self_test(const CudaDevice& device) {
  // Starting from zero means a write that reported success but had no effect reads back as 0, not
  // 42. The probe frees itself on every return below.
  auto probe = cuda_alloc_elements<std::uint32_t>(device, 1, BufferPlacement{}, true);
  if (!probe) return fail(probe.error());
  const std::uint32_t written = 42;
  if (auto w = write_buffer<std::uint32_t>(device, *probe, std::span<const std::uint32_t>(&written, 1)); !w)
    return w;
  std::uint32_t read = 0;
  if (auto r = cuda_read_into<std::uint32_t>(device, *probe, std::span<std::uint32_t>(&read, 1)); !r) return r;
  // Reached only when each driver call reported success; failed calls return their own errors
  // above.
  if (read != written) return fail(DeviceCreation{"CUDA acquisition transfer readback mismatch"});
  return {};
}

}  // namespace dravent_cuda::infrastructure
