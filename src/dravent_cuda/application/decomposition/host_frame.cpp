#include "dravent_cuda/application/decomposition/host_frame.hpp"

#include <fmt/format.h>

#include "dravent_cuda/application/decomposition/operand.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

AccelResult<void> CudaRoundTripPolicy::check_operand(const Context& device, const Buffer& operand,
                                               const nusk::Layout2& layout, const Operation& op) {
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r) return fail(layout_rejected_error(r.error()));
  // Another context's address means nothing in this one.
  if (!belongs_to(operand, device))
    return fail(InvalidConfiguration{fmt::format("{} input must belong to the dispatch device", op.name)});
  return {};
}

AccelResult<void> CudaRoundTripPolicy::check_capacity(const Context& device, std::uint64_t bytes) {
  const std::uint64_t total = device.limits.total_memory;
  if (bytes > total)
    return fail(Allocation{
        fmt::format("a CUDA buffer of {0} bytes exceeds the device's total memory of {1} bytes", bytes, total)});
  return {};
}

}  // namespace dravent_cuda::application::decomposition
