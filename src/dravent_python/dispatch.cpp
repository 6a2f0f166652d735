/*
 * Guards the passage between Python arrays and the backends. Before an operation, match_backends
 * checks the process, the backend and the device of the operands, and its branch tells the caller
 * which variant alternative to read. Size checks compare a request in bytes with the device's
 * limit and word the refusal. Afterwards array_from_result wraps a storage as a new array, while
 * download_array copies one to the host with the interpreter lock released.
 */
#include "dravent_python/dispatch.hpp"

#include <string>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_python/handle.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/layout.hpp"

namespace dravent_python {

AcceleratorError backend_mismatch_error(std::string_view text) {
  return dravent_core::domain::Dispatch{std::string(text)};
}

AccelResult<Branch> match_backends(const DeviceHandle& device, std::initializer_list<const ArrayStorage*> storages,
                                   std::string_view mismatch_text) {
  if (auto owned = require_owning_process(device); !owned) return std::unexpected(std::move(owned.error()));
  const bool cuda = is_cuda(device);
  // This pass finishes before device identity is compared, so mixed backends get the caller's text
  // even if an earlier operand also belongs to another device.
  for (const ArrayStorage* s : storages)
    if (is_cuda(*s) != cuda) return std::unexpected(backend_mismatch_error(mismatch_text));
  for (const ArrayStorage* s : storages)
    if (!same_device(device, *s))
      return std::unexpected(backend_mismatch_error("array operands belong to different devices"));
  return cuda ? Branch::Cuda : Branch::Webgpu;
}

PyObject* dispatch_error_to_python(const AcceleratorError& e) { return raise_accelerator_error(e); }

// True means stop: the exception is set and the caller has to return its failure value.
bool refuse_outside_owner(const DeviceHandle& h) {
  auto owned = require_owning_process(h);
  if (owned) return false;
  raise_accelerator_error(owned.error());
  return true;
}

std::uint64_t max_buffer_bytes(const DeviceHandle& h) {
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) return dravent_wgpu::infrastructure::device_limits(*w).maxBufferSize;
  return std::get<CudaDevice>(h).limits.total_memory;
}

std::optional<std::string> largest_buffer_refusal(const DeviceHandle& h, std::string_view subject,
                                                  std::optional<std::uint64_t> elements) {
  const std::uint64_t max_bytes = max_buffer_bytes(h);
  std::uint64_t bytes = 0;
  // The multiplication is checked because 2^62 elements would wrap to 0 bytes and seem to fit.
  // With a limit of 1024 bytes, 256 elements pass and 257, needing 1028, are refused.
  if (elements && !__builtin_mul_overflow(*elements, std::uint64_t{4}, &bytes) && bytes <= max_bytes)
    return std::nullopt;
  return fmt::format("{0} does not fit the device's largest buffer of {1} bytes", subject, max_bytes);
}

AccelResult<void> check_new_buffer_fits(const DeviceHandle& h, std::string_view subject, std::uint64_t elements) {
  namespace wgi = dravent_wgpu::infrastructure;
  const auto* w = std::get_if<WebgpuDeviceContext>(&h);
  if (!w) return {};
  auto refusal = largest_buffer_refusal(h, subject, elements);
  if (!refusal) return {};
  // The allocation's own test of the same request, for its words.
  auto bytes = wgi::byte_size_f32(elements);
  AccelResult<void> device = bytes ? wgi::check_buffer_limit(*w, *bytes, "WGPU storage")
                                   : AccelResult<void>(std::unexpected(std::move(bytes.error())));
  // Both tests judge the same request, so acceptance here after the refusal above means they
  // disagree, and no truthful message could be built.
  if (device) base::stop("invariant: the device refuses what its largest buffer cannot hold");
  // An Allocation error contributes its bare text, while another kind goes through to_string.
  const std::string words =
      device.error().is<dravent_core::domain::Allocation>() ? device.error().as<dravent_core::domain::Allocation>().text
                                                             : dravent_core::domain::to_string(device.error());
  // The byte limit is restated in 4-byte elements: 1024 bytes read as 256 elements.
  return std::unexpected(AcceleratorError(dravent_core::domain::Allocation{
      fmt::format("{0} ({1} elements); {2}", *refusal, max_buffer_bytes(h) / 4, words)}));
}

PyObject* array_from_result(const ArrayValue& receiver, std::vector<std::uint64_t> shape, ArrayStorage&& storage) {
  ArrayStorage s = std::move(storage);
  auto product = nusk::checked_shape_product(shape);  // 1 for the empty shape
  // An overflowing product counts as a mismatch too. A shape of {2, 3} needs exactly 6 elements,
  // and a zero dimension needs an empty storage.
  if (!product || *product != storage_len(s))
    base::stop("invariant: result storage element count equals the product of its shape");
  // The new array gets its own clone of the device handle, so it does not depend on the receiver
  // staying alive.
  return create_array_object(ArrayValue{clone_handle(receiver.device), std::move(shape), std::move(s)});
}

// After matching the storage to the device, like every dispatcher.
AccelResult<base::HostVector<float>> download_array(const ArrayValue& a) {
  // The array is read while the lock is released, so the caller must keep it alive and unchanged.
  // The handle and storage copies are locals of the lambda and are therefore destroyed before the
  // lock is taken back.
  return without_gil([&]() -> AccelResult<base::HostVector<float>> {
    DeviceHandle h = clone_handle(a.device);
    ArrayStorage s = a.storage;
    auto branch = match_backends(h, {&s}, "array buffer belongs to a different backend");
    if (!branch) return std::unexpected(std::move(branch.error()));
    // The matched branch guarantees which alternative both variants hold, so neither std::get can
    // throw.
    if (*branch == Branch::Cuda)
      return dravent_cuda::infrastructure::cuda_download_f32(std::get<CudaDevice>(h), *std::get<SharedCudaBuffer>(s));
    return dravent_wgpu::infrastructure::download_buffer_f32(std::get<WebgpuDeviceContext>(h), std::get<WgpuBuffer>(s));
  });
}

}  // namespace dravent_python
