/*
 * Holds the two checks that the round-trip templates reach through CudaRoundTripPolicy, one on the
 * operand and one on a byte count, each returning success or an error.
 */
#include "dravent_cuda/application/decomposition/host_frame.hpp"

#include <fmt/format.h>

#include "dravent_cuda/application/decomposition/operand.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

AccelResult<void> CudaRoundTripPolicy::check_operand(const Context& device, const Buffer& operand,
                                               const nusk::Layout2& layout, const Operation& op) {
  // The layout is tested before the context, so an operand that fails both is reported as a
  // rejected layout.
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r) return fail(layout_rejected_error(r.error()));
  // Another context's address means nothing in this one.
  if (!belongs_to(operand, device))
    return fail(InvalidConfiguration{fmt::format("{} input must belong to the dispatch device", op.name)});
  return {};
}

AccelResult<void> CudaRoundTripPolicy::check_capacity(const Context& device, std::uint64_t bytes) {
  return infrastructure::cuda_check_capacity(device, bytes);
}

}  // namespace dravent_cuda::application::decomposition
