#pragma once
// The numerical rank's elimination, written once for both backends: the host compiles
// it here (WebGPU reads the matrix back and eliminates on the host) and the CUDA
// kernel's source embeds the same text, so the two backends apply one rule with one
// pivot order. It is kept to the common subset of C++ and CUDA C: fabsf the only library
// call, no preprocessor lines inside the block, the index type a template parameter (64
// bits on the host, 32 in the kernel).
#include <cmath>
#include <cstdint>
#include <string_view>

#include "dravent_core/domain/rank_tolerance.hpp"

// The block below is compiled as it stands and kept as text: DRAVENT_RANK_FN is `inline`
// here, and the kernel source defines it as a device function qualifier before the text.
#define DRAVENT_RANK_SHARED_SOURCE(...) \
  __VA_ARGS__                           \
  inline constexpr std::string_view kRankEliminationSource = #__VA_ARGS__;
#define DRAVENT_RANK_FN inline

namespace dravent_core::domain {

DRAVENT_RANK_SHARED_SOURCE(

    // The threshold every pivot of a rank must exceed: min(m, n) units of `tolerance` on
    // the scale of the largest entry. Under complete pivoting the pivots and the
    // remaining block stay on the scale of the largest entry, and what f32 elimination
    // leaves of a dependent row is a rounding of that scale, so the threshold follows
    // neither the length of the long dimension nor the count of accepted pivots (most of
    // which, on a diagonal or banded matrix, round nothing at all).
    template <typename Index>
    DRAVENT_RANK_FN float rank_pivot_threshold(float max_abs, float tolerance, Index m, Index n) {
      return max_abs * (tolerance * static_cast<float>(m < n ? m : n));
    }

    // One row of the remaining block, less f times the pivot row over [begin, end): the
    // largest magnitude it leaves, for the next pivot search.
    template <typename Index>
    DRAVENT_RANK_FN float rank_eliminate_row(float* __restrict__ row, const float* __restrict__ pivot_row,
                                             float f, Index begin, Index end) {
      float largest = 0.0f;
      for (Index c = begin; c < end; ++c) {
        const float x = row[c] - pivot_row[c] * f;
        row[c] = x;
        // Branch-free (a sign test here costs more than the update itself).
        const float magnitude = fabsf(x);
        largest = magnitude > largest ? magnitude : largest;
      }
      return largest;
    }

    template <typename Index>
    struct RankElimination {
      Index rank;
      // The pivots of the accepted steps are a[k * n + k] afterwards, in elimination
      // order; the exchanges that brought them there make a permutation of this parity.
      bool odd_exchanges;
    };

    // The rank of the m × n row-major matrix `a` (finite entries, the largest magnitude
    // `max_abs`), eliminated in place by complete pivoting: each pivot is the first entry
    // of largest magnitude, row by row, of the remaining block, brought to the diagonal
    // by a row and a column exchange, and the first one at or below
    // rank_pivot_threshold ends the elimination. Only the rows below the pivot are
    // updated (the rows above never meet the remaining block again), each row's column
    // exchange is made as the row is updated, and the update also finds the row's largest
    // magnitude, so a step costs one pass over the remaining block.
    template <typename Index>
    DRAVENT_RANK_FN RankElimination<Index> eliminate_for_rank(float* a, Index m, Index n, float max_abs,
                                                              float tolerance) {
      RankElimination<Index> result{0, false};
      Index best_row = 0;
      float best = -1.0f;
      for (Index q = 0; q < m; ++q) {
        float largest = 0.0f;
        for (Index c = 0; c < n; ++c) {
          const float magnitude = fabsf(a[q * n + c]);
          largest = magnitude > largest ? magnitude : largest;
        }
        if (largest > best) {
          best = largest;
          best_row = q;
        }
      }
      const float threshold = rank_pivot_threshold(max_abs, tolerance, m, n);
      for (Index k = 0; k < m && k < n; ++k) {
        if (!(best > threshold)) break;
        Index best_col = k;
        while (best_col + 1 < n && !(fabsf(a[best_row * n + best_col]) == best)) ++best_col;
        float* pivot_row = a + k * n;
        if (best_row != k) {
          for (Index c = k; c < n; ++c) {
            const float t = pivot_row[c];
            pivot_row[c] = a[best_row * n + c];
            a[best_row * n + c] = t;
          }
          result.odd_exchanges = !result.odd_exchanges;
        }
        if (best_col != k) {
          const float t = pivot_row[k];
          pivot_row[k] = pivot_row[best_col];
          pivot_row[best_col] = t;
          result.odd_exchanges = !result.odd_exchanges;
        }
        const float pivot = pivot_row[k];
        result.rank = k + 1;
        best = -1.0f;
        for (Index q = k + 1; q < m; ++q) {
          float* row = a + q * n;
          const float f = row[best_col] / pivot;
          // Column k's entry moves to the pivot's column; column k itself is done with.
          row[best_col] = row[k];
          const float largest = rank_eliminate_row(row, pivot_row, f, k + 1, n);
          if (largest > best) {
            best = largest;
            best_row = q;
          }
        }
      }
      return result;
    }

)

}  // namespace dravent_core::domain
