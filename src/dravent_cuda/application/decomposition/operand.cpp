/*
 * Adapts the shared operand checks and the shared empty host view to this backend, adding no rules
 * of its own.
 */
#include "dravent_cuda/application/decomposition/operand.hpp"

#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_core/domain/decomposition/round_trip.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

AccelResult<std::uint64_t> require_square_dense(std::string_view operation, const nusk::Layout2& layout,
                                                std::uint64_t storage_len) {
  // Shape and storage are checked before density, so their error wins when both fail. The
  // operation name is passed only to the density check.
  auto n = dravent_core::domain::decomposition::require_square_operand(layout, storage_len);
  if (!n) return n;
  if (auto dense = dravent_core::domain::decomposition::require_dense_operand(operation, layout); !dense)
    return fail(std::move(dense.error()));
  // The order n is returned, so callers need not read it from the layout again.
  return n;
}

nusk::ArrayView empty_host_matrix() { return dravent_core::domain::decomposition::round_trip::empty_host_view(); }

}  // namespace dravent_cuda::application::decomposition
