#pragma once
// The values-only reduction with its trailing block brought up to date once a panel of steps
// by matrix products (every reduction in double, and the f32 one of R after a QR step).
#include <cstdint>
#include <vector>

#include "nusk_ops/application/linalg/svd/reduction_steps.hpp"

namespace nusk_ops::application::linalg::svd {

// The reduction in panels (every double one, and the f32 one of R after a QR step) makes the
// same steps as the step-by-step one (pivot rows and columns, the same reflectors) with the
// trailing block updated once a panel of `panel` steps instead of after each: every step
// updates only its own column and row from the pending pairs and adds its two products with
// the block (the only passes over it a step makes, reads without writes), and at the panel's
// end two matrix products bring the block up to date. A double copy outgrows the cache at
// order 2000, where the rank-2 update of every step made the reduction stream the block from
// memory twice, read and written, per step. Row and column swaps take the pending pairs' rows
// along. The residue rule of the right reflectors and a negligible block test that reads
// beyond the block's first entries end the panel early, to read the block itself.
template <typename T>
void reduce_colmajor_panels(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush,
                            T negligible, std::uint64_t panel);

}  // namespace nusk_ops::application::linalg::svd
