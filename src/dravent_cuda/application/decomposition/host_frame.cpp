#include "dravent_cuda/application/decomposition/host_frame.hpp"

#include <fmt/format.h>

#include "dravent_cuda/application/decomposition/operand.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

AccelResult<void> require_round_trip_operand(const CudaDevice& device, const F32Buffer& operand,
                                             const nusk::Layout2& layout, std::string_view operation) {
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r) return fail(layout_rejected_error(r.error()));
  // Another context's address means nothing in this one.
  if (!belongs_to(operand, device))
    return fail(InvalidConfiguration{fmt::format("{} input must belong to the dispatch device", operation)});
  return {};
}

AccelResult<std::uint64_t> require_square_round_trip_operand(const CudaDevice& device, const F32Buffer& operand,
                                                             const nusk::Layout2& layout, std::string_view subject,
                                                             std::string_view operation) {
  const auto [rows, cols] = layout.shape;
  if (rows != cols)
    return fail(Dispatch{fmt::format("{0} square matrix, got shape [{1}, {2}]", subject, rows, cols)});
  if (auto r = require_round_trip_operand(device, operand, layout, operation); !r) return fail(std::move(r.error()));
  return rows;
}

AcceleratorError host_failure(std::string_view prefix, const nusk::NuskError& err) {
  return Dispatch{fmt::format("{}: {}", prefix, nusk::to_string(err))};
}

}  // namespace dravent_cuda::application::decomposition
