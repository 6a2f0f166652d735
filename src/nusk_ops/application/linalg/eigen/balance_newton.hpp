#pragma once
// The balance of a strongly connected block by Newton's method on the sum of its balanced
// off-diagonal magnitudes, after exact one-index sweeps.
#include <vector>

#include "nusk_ops/application/linalg/eigen/balance_block.hpp"

namespace nusk_ops::application::linalg::eigen::balancing {

// The exponents x of the balance D = diag(2^x) of the strongly connected block b (not
// rounded, not centred), to the stopping rules of balance.hpp.
std::vector<double> newton_balance(const Block& b);

}  // namespace nusk_ops::application::linalg::eigen::balancing
