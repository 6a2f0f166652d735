#include "dravent_python/dispatch.hpp"

#include <string>

#include "base/stop.hpp"
#include "nusk/layout.hpp"

namespace dravent_python {

AcceleratorError backend_mismatch_error(std::string_view text) {
  return dravent_core::domain::Dispatch{std::string(text)};
}

AccelResult<Branch> match_backends(const DeviceHandle& device, std::initializer_list<const ArrayStorage*> storages,
                                   std::string_view mismatch_text) {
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

}  // namespace dravent_python
