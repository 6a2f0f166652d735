#include "dravent_python/dispatch.hpp"

#include <string>

#include "base/stop.hpp"
#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_python/handle.hpp"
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
  for (const ArrayStorage* s : storages)
    if (is_cuda(*s) != cuda) return std::unexpected(backend_mismatch_error(mismatch_text));
  for (const ArrayStorage* s : storages)
    if (!same_device(device, *s))
      return std::unexpected(backend_mismatch_error("array operands belong to different devices"));
  return cuda ? Branch::Cuda : Branch::Webgpu;
}

PyObject* dispatch_error_to_python(const AcceleratorError& e) { return raise_accelerator_error(e); }

PyObject* array_from_result(const ArrayValue& receiver, std::vector<std::uint64_t> shape, ArrayStorage&& storage) {
  ArrayStorage s = std::move(storage);
  auto product = nusk::checked_shape_product(shape);  // 1 for the empty shape
  if (!product || *product != storage_len(s))
    base::stop("invariant: result storage element count equals the product of its shape");
  return create_array_object(ArrayValue{clone_handle(receiver.device), std::move(shape), std::move(s)});
}

// After matching the storage to the device, like every dispatcher.
AccelResult<base::HostVector<float>> download_array(const ArrayValue& a) {
  return without_gil([&]() -> AccelResult<base::HostVector<float>> {
    DeviceHandle h = clone_handle(a.device);
    ArrayStorage s = a.storage;
    auto branch = match_backends(h, {&s}, "array buffer belongs to a different backend");
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (*branch == Branch::Cuda)
      return dravent_cuda::infrastructure::cuda_download_f32(std::get<CudaDevice>(h), *std::get<SharedCudaBuffer>(s));
    return dravent_wgpu::infrastructure::download_buffer_f32(std::get<WebgpuDeviceContext>(h), std::get<WgpuBuffer>(s));
  });
}

}  // namespace dravent_python
