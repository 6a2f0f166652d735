#include "dravent_wgpu/application/decomposition/host_frame.hpp"

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_wgpu/application/operations/common.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;

AccelResult<void> require_round_trip_operand(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                             const nusk::Layout2& layout, std::string_view operation) {
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r) return fail(layout_rejected_error(r.error()));
  return operations::require_same_device(ctx, operand, fmt::format("{} input", operation));
}

AccelResult<std::uint64_t> require_square_round_trip_operand(const WebgpuDeviceContext& ctx,
                                                             const WgpuBuffer& operand, const nusk::Layout2& layout,
                                                             std::string_view operation) {
  auto n = dravent_core::domain::decomposition::require_square_operand(layout, operand.len);
  if (!n) return n;
  if (auto r = operations::require_same_device(ctx, operand, fmt::format("{} input", operation)); !r)
    return fail(std::move(r.error()));
  return n;
}

AcceleratorError host_failure(std::string_view prefix, const nusk::NuskError& err) {
  return Dispatch{fmt::format("{}: {}", prefix, nusk::to_string(err))};
}

nusk::OwnedArray2 empty_host_array() {
  auto empty = nusk::array2_from_shape_vec({0, 0}, {});
  if (!empty) base::stop("invariant: shape [0,0] is consistent with an empty vec");
  return std::move(*empty);
}

}  // namespace dravent_wgpu::application::decomposition
