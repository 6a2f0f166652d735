/*
 * Implements the checks that the round-trip frame asks of this backend: that a layout fits its
 * storage, that the buffer belongs to this device, and that a result of a given size can be
 * allocated.
 */
#include "dravent_wgpu/application/decomposition/host_frame.hpp"

#include <fmt/format.h>

#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_wgpu/application/operations/common.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;

namespace {

// The name of the storages the upload makes, in its size message.
constexpr std::string_view kStorageName = "WGPU storage";

}  // namespace

AccelResult<void> WebgpuRoundTripPolicy::check_operand(const Context& ctx, const Buffer& operand,
                                                 const nusk::Layout2& layout, const Operation& op) {
  // The layout is tested first, so an operand that fails both tests is reported for its layout.
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r) return fail(layout_rejected_error(r.error()));
  return operations::require_same_device(ctx, operand, fmt::format("{} input", op.name));
}

AccelResult<std::uint64_t> WebgpuRoundTripPolicy::check_shared_square(const Context& ctx, const Buffer& operand,
                                                                const nusk::Layout2& layout, const Operation& op) {
  auto n = dravent_core::domain::decomposition::require_square_operand(layout, operand.len);
  if (!n) return n;
  // Only the error is passed on here, since the device test yields no value; on success the order
  // found above is returned.
  if (auto r = operations::require_same_device(ctx, operand, fmt::format("{} input", op.name)); !r)
    return fail(std::move(r.error()));
  return n;
}

AccelResult<void> WebgpuRoundTripPolicy::check_capacity(const Context& ctx, std::uint64_t bytes) {
  return infrastructure::check_buffer_limit(ctx, bytes, kStorageName);
}

}  // namespace dravent_wgpu::application::decomposition
