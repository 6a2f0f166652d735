/*
 * Computes a long dot product by handing blocks of 1024 terms to `dot_slice` and letting
 * `pairwise_blocks` combine the partials; slices of unequal length go to base::stopf before any
 * block is formed.
 */
#include "nusk_ops/application/linalg/pairwise_sum.hpp"

#include "base/stop.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg {

float pairwise_dot(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size())
    base::stopf("dot_slice: a.len() != b.len() (left: {}, right: {})", a.size(), b.size());
  return pairwise_blocks(a.size(), [&](std::uint64_t b0, std::uint64_t b1) {
    return domain::scalar::dot_slice(a.subspan(b0, b1 - b0), b.subspan(b0, b1 - b0));
  }, kDotBlock);
}

}  // namespace nusk_ops::application::linalg
