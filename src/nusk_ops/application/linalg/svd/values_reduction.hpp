#pragma once
// The values-only reduction to bidiagonal form of a column-major copy, step by step: each
// left reflector generated in place in its contiguous column after the pivot row is swapped
// in, both trailing updates one GEMV plus one rank-1 update (flushing results below 2^-126
// where asked), the right reflector made from the row with its largest entry first. In
// double the same steps run in panels (panel_reduction.hpp).
#include <cstdint>
#include <vector>

#include "nusk_ops/application/linalg/svd/reduction_steps.hpp"

namespace nusk_ops::application::linalg::svd {

// The values-only reduction of the column-major m × n copy `s` in place, its bands into
// d and e (n values each).
template <typename T>
void reduce_colmajor(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush, T negligible);
// The same reduction in double (which never flushes), its trailing block updated once a panel.
void reduce_colmajor(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<double> window, std::vector<double>& d, std::vector<double>& e, bool flush,
                     double negligible);

}  // namespace nusk_ops::application::linalg::svd
