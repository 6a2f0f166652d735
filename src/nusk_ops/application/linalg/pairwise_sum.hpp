#pragma once
// Long sums of the host linear algebra in one fixed order: the terms in blocks of
// `kSumBlock` in index order, each block summed on its own from +0, and the block
// partials combined pairwise (a binary-counter tree: two partials of equal depth are
// added as soon as both exist, earlier one on the left; what remains at the end is
// added from the latest partial down). A sum of m terms then carries an error of
// order (kSumBlock + log₂ m)·u instead of m·u.
//
// The order depends only on the number of terms, never on the processor: where the
// per-block work has the same bits on every path, so does the sum. A sum of at most
// kSumBlock terms is exactly the plain one.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "base/stop.hpp"

namespace nusk_ops::application::linalg {

inline constexpr std::uint64_t kSumBlock = 128;
// Blocks of `dot_slice`, which already keeps 16 to 64 lane chains inside a block, so
// no chain is longer than 64 terms; longer blocks keep its vector loop long.
inline constexpr std::uint64_t kDotBlock = 1024;
// Blocks of rows of a GEMM-based accumulation: long enough for the GEMM's tiles.
inline constexpr std::uint64_t kGemmBlock = 256;

// Σ of the block partials partial(b0, b1) over [0, count) cut into blocks of `block`.
// count = 0 gives +0.
template <typename Partial>
float pairwise_blocks(std::uint64_t count, Partial&& partial, std::uint64_t block = kSumBlock) {
  float stack[64];
  int top = 0;
  std::uint64_t done = 0;
  for (std::uint64_t b0 = 0; b0 < count; b0 += block) {
    float s = partial(b0, std::min(count, b0 + block));
    // The number of trailing zeros of the block count is the number of merges.
    for (std::uint64_t c = ++done; (c & 1) == 0; c >>= 1) s = stack[--top] + s;
    stack[top++] = s;
  }
  if (top == 0) return 0.0f;
  float total = stack[--top];
  while (top > 0) total = stack[--top] + total;
  return total;
}

// Σ term(i) for i < count: inside a block one f32 accumulator from +0, in index order,
// each term as the caller rounds it.
template <typename Term>
float pairwise_sum(std::uint64_t count, Term&& term) {
  return pairwise_blocks(count, [&](std::uint64_t b0, std::uint64_t b1) {
    float s = 0.0f;
    for (std::uint64_t i = b0; i < b1; ++i) s = s + term(i);
    return s;
  });
}

// Σ x[i·stride]², each square rounded before it is added.
inline float pairwise_sum_of_squares(const float* x, std::uint64_t stride, std::uint64_t count) {
  return pairwise_sum(count, [&](std::uint64_t i) {
    const float e = x[i * stride];
    const float sq = e * e;
    return sq;
  });
}

// The dot product of two equally long slices in blocks of kDotBlock, each block through
// `dot_slice` (whose lane order inside a block follows the processor's path, as it does
// for a short dot).
float pairwise_dot(std::span<const float> a, std::span<const float> b);

// The number of values `pairwise_rows` needs for the partials that wait while it sums
// `rows` rows of `width` values.
inline std::uint64_t pairwise_rows_scratch(std::uint64_t rows, std::uint64_t width,
                                           std::uint64_t block = kSumBlock) {
  if (rows <= block) return 0;
  const std::uint64_t blocks = (rows + block - 1) / block;
  return (static_cast<std::uint64_t>(std::bit_width(blocks)) - 1) * width;
}

// out ← Σ over the rows r < rows of what add_rows(r0, r1, acc) adds onto acc for the
// rows [r0, r1): the rows in blocks of `block`, each block onto its own partial vector
// (the first block onto `out` as the caller left it, later ones onto zeros), the
// partial vectors combined entry by entry in the order of `pairwise_blocks`.
// `scratch` holds at least pairwise_rows_scratch(rows, out.size(), block) values and
// does not overlap `out`.
template <typename AddRows>
void pairwise_rows(std::uint64_t rows, std::span<float> out, std::span<float> scratch, AddRows&& add_rows,
                   std::uint64_t block = kSumBlock) {
  const std::uint64_t width = out.size();
  if (rows <= block || width == 0) {
    if (rows > 0) add_rows(std::uint64_t{0}, rows, out);
    return;
  }
  DRAVENT_INVARIANT(scratch.size() >= pairwise_rows_scratch(rows, width, block));
  auto slot = [&](std::uint64_t s) { return s == 0 ? out : scratch.subspan((s - 1) * width, width); };
  auto merge = [&](std::uint64_t lo, std::uint64_t hi) {
    const std::span<float> a = slot(lo), b = slot(hi);
    for (std::uint64_t j = 0; j < width; ++j) a[j] = a[j] + b[j];
  };
  std::uint64_t top = 0;
  std::uint64_t done = 0;
  for (std::uint64_t r0 = 0; r0 < rows; r0 += block) {
    const std::span<float> acc = slot(top);
    if (top > 0) std::fill(acc.begin(), acc.end(), 0.0f);
    add_rows(r0, std::min(rows, r0 + block), acc);
    ++top;
    for (std::uint64_t c = ++done; (c & 1) == 0; c >>= 1, --top) merge(top - 2, top - 1);
  }
  // The rest from the latest partial down, as `pairwise_blocks` does.
  for (; top > 1; --top) merge(top - 2, top - 1);
}

// pairwise_rows with a buffer of its own.
template <typename AddRows>
void pairwise_rows(std::uint64_t rows, std::span<float> out, std::vector<float>& scratch, AddRows&& add_rows,
                   std::uint64_t block = kSumBlock) {
  scratch.resize(std::max<std::uint64_t>(scratch.size(), pairwise_rows_scratch(rows, out.size(), block)));
  pairwise_rows(rows, out, std::span<float>(scratch), add_rows, block);
}

}  // namespace nusk_ops::application::linalg
