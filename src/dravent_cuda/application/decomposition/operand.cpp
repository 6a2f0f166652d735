#include "dravent_cuda/application/decomposition/operand.hpp"

#include <span>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/operand.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

AccelResult<std::uint64_t> require_square_dense(std::string_view operation, const nusk::Layout2& layout,
                                                std::uint64_t storage_len) {
  auto n = dravent_core::domain::decomposition::require_square_operand(layout, storage_len);
  if (!n) return n;
  if (auto dense = dravent_core::domain::decomposition::require_dense_operand(operation, layout); !dense)
    return fail(std::move(dense.error()));
  return n;
}

nusk::ArrayView empty_host_matrix() {
  auto layout = nusk::layout2_new({0, 0}, {0, 1}, 0);
  if (!layout) base::stop("infallible: empty matrix layout");
  auto view = nusk::array_view_new(std::span<const float>(), *layout);
  if (!view) base::stop("infallible: empty matrix layout");
  return *view;
}

}  // namespace dravent_cuda::application::decomposition
