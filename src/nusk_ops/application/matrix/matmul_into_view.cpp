/*
 * Chooses a path by the output's layout and leaves the arithmetic to route_matmul on each of them.
 * Row-major and column-major outputs are written in place, the latter by exchanging and
 * transposing the operands; anything else gets its product in a temporary first. Only that last
 * path stores into the output here, so it makes its own window and bounds checks before copying.
 */
#include "nusk_ops/application/matrix/matmul_into_view.hpp"

#include <cstring>

#include "nusk/array.hpp"
#include "nusk/layout_ops.hpp"
#include "nusk_ops/application/matrix/generic_kernel.hpp"

namespace nusk_ops::application::matrix {

nusk::Result<void> matmul_into_view(const nusk::ArrayView& lhs, const nusk::ArrayView& rhs,
                                    const nusk::ArrayViewMut& out, std::uint64_t block) {
  if (nusk::layout2_is_c_contiguous(out.layout)) return route_matmul(lhs, rhs, out, false, block);

  if (nusk::layout2_is_f_contiguous(out.layout)) {
    // (A*B)^T = B^T * A^T, into a view that is row-major again; nothing is copied.
    auto lt = nusk::layout2_permute_axes(lhs.layout, {1, 0});
    if (!lt) return nusk::fail(std::move(lt.error()));
    auto rt = nusk::layout2_permute_axes(rhs.layout, {1, 0});
    if (!rt) return nusk::fail(std::move(rt.error()));
    // A 2x3 output with strides [1, 2] becomes 3x2 with strides [2, 1], which is row-major.
    auto ot = nusk::layout2_permute_axes(out.layout, {1, 0});
    if (!ot) return nusk::fail(std::move(ot.error()));
    const nusk::ArrayView lhs_t{lhs.data, lhs.storage_len, *lt};
    const nusk::ArrayView rhs_t{rhs.data, rhs.storage_len, *rt};
    const nusk::ArrayViewMut out_t{out.data, *ot, out.storage_len, out.shared_window};
    return route_matmul(rhs_t, lhs_t, out_t, false, block);
  }

  const auto [m, n] = out.layout.shape;
  // Zero-filled, so accumulating into it leaves exactly the product.
  nusk::OwnedArray2 temp = nusk::array2_from_elem({m, n}, 0.0f);
  const nusk::ArrayViewMut temp_view = nusk::array2_view_mut(temp);
  if (auto r = route_matmul(lhs, rhs, temp_view, true, block); !r) return nusk::fail(std::move(r.error()));

  (void)nusk::array_view_mut_window(out);  // a shared window stops here, after the product
  // The copy below writes through a raw pointer, so the layout has to fit the storage before the
  // first element is stored.
  if (auto r = nusk::check_layout_in_storage(out.layout, out.storage_len); !r) return nusk::fail(std::move(r.error()));

  const auto [s0, s1] = out.layout.strides;
  const auto o = static_cast<std::int64_t>(out.layout.offset);
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* src = temp.data.data() + i * n;
    const std::int64_t row = o + static_cast<std::int64_t>(i) * s0;
    if (s1 == 1) {
      if (n != 0) std::memcpy(out.data + row, src, n * sizeof(float));
    } else {
      // Signed strides let a row run backwards: offset 5 with strides [-3, -1] on a 2x3 output
      // writes 5, 4, 3 and then 2, 1, 0.
      for (std::uint64_t j = 0; j < n; ++j) out.data[row + static_cast<std::int64_t>(j) * s1] = src[j];
    }
  }
  return {};
}

}  // namespace nusk_ops::application::matrix
