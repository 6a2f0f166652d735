#pragma once
// Host work of the blocked LU, Cholesky and QR drivers: the panel factorisations,
// the host application of a QR panel to a trailing block, and the non-finite scans.
// Matrices are compact row-major f32 slices; all arithmetic is f32 in fixed orders,
// so a backend can reproduce the diagonal-block results bit for bit.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "dravent_core/domain/error.hpp"

namespace dravent_core::domain::decomposition {

// Rejects the first NaN or infinity of an input slice:
// `Dispatch` "<label> failed: entry <index> is non-finite (NaN|inf|-inf)".
AccelResult<void> require_finite_entries(std::string_view label, std::span<const float> values);

// Rejects a non-finite value among computed factors (f32 overflow of finite input):
// `Dispatch` "<label> failed: factor entry <index> is non-finite (NaN|inf|-inf)".
AccelResult<void> require_finite_factors(std::string_view label, std::span<const float> values);

// LU with partial pivoting of a k x k block, in place. Returns the pivot row chosen
// at each step (applied in order g = 0, 1, ...). Fails with `LengthMismatch` for a
// block that is not k x k, the non-finite error, or the exactly-zero pivot column.
AccelResult<std::vector<std::uint64_t>> lu_factor_diagonal_block(std::span<float> block, std::uint64_t k);

// Right-looking LU with partial pivoting of a rows x cols panel (rows >= cols), in
// place, without scans: the pivot of column g is the first largest |a| among rows
// g .. rows-1. Returns the pivot list, or the exactly-zero pivot column error.
AccelResult<std::vector<std::uint64_t>> lu_panel_eliminate(std::span<float> panel, std::uint64_t rows,
                                                           std::uint64_t cols);

// U12 <- L11^-1 U12 on the row panel (kb x n) with L11 the unit-lower part of the
// factored diagonal block (kb x kb, row stride kb), then the block is copied into
// the row panel at columns k0 .. k0+kb-1.
void lu_row_panel_solve(std::span<const float> block, std::span<float> row_panel, std::uint64_t k0,
                        std::uint64_t kb, std::uint64_t n);

// One LU panel of the blocked driver.
// - col_panel: (kb + m2) x kb, matrix rows k0 .. n-1 and columns k0 .. k0+kb-1;
// - row_panel: kb x n, the full matrix rows k0 .. k0+kb-1.
// The pivot of column k0+j is sought over all rows k0+j .. n-1. An exchange inside the
// block swaps row-panel rows; an exchange with matrix row r below the block is handed
// to `exchange_below(block_row_values, r)`, which must swap those n values with matrix
// row r wherever the matrix lives. `perm` and `parity` record every exchange.
// Afterwards the column panel holds L11\U11 over L21 and the row panel the final rows.
template <class ExchangeBelow>
AccelResult<void> lu_panel_factorise(std::span<float> col_panel, std::span<float> row_panel, std::uint64_t k0,
                                     std::uint64_t kb, std::uint64_t n, std::uint64_t m2,
                                     std::span<std::uint64_t> perm, std::int8_t& parity,
                                     ExchangeBelow&& exchange_below) {
  DRAVENT_INVARIANT(k0 + kb + m2 == n && col_panel.size() == (kb + m2) * kb && row_panel.size() == kb * n &&
                    perm.size() == n);
  constexpr std::string_view label = "LU panel factorisation";
  // The whole column panel takes part in the pivot search, so all of it is scanned.
  if (auto r = require_finite_entries(label, col_panel); !r) return r;
  auto piv = lu_panel_eliminate(col_panel, kb + m2, kb);
  if (!piv) return fail(std::move(piv.error()));
  for (std::uint64_t i = 0; i < kb; ++i) {
    const std::uint64_t g = (*piv)[i];
    if (g == i) continue;
    std::swap(perm[k0 + i], perm[k0 + g]);
    parity = static_cast<std::int8_t>(-parity);
    auto row_i = row_panel.subspan(i * n, n);
    if (g < kb) {
      std::swap_ranges(row_i.begin(), row_i.end(), row_panel.begin() + static_cast<std::ptrdiff_t>(g * n));
    } else if (auto r = exchange_below(row_i, k0 + g); !r) {
      return r;
    }
  }
  lu_row_panel_solve(col_panel.first(kb * kb), row_panel, k0, kb, n);
  if (auto r = require_finite_factors(label, col_panel); !r) return r;
  return require_finite_factors(label, row_panel);
}

// Lower Cholesky of a k x k block in place, reading only its lower triangle and
// zeroing its strict upper triangle.
AccelResult<void> cholesky_factor_diagonal_block(std::span<float> block, std::uint64_t k);

// One Cholesky panel of (kb + m2) x kb: L11 in its first kb rows, L21 = A21 L11^-T below.
AccelResult<void> cholesky_panel_factorise(std::span<float> panel, std::uint64_t kb, std::uint64_t m2);

struct QrPanelReflectors {
  std::vector<float> heads;
  std::vector<float> betas;
};

// Householder QR of a rows x cols panel in place: R on and above the diagonal, the
// unnormalised reflector tails below it; H_j = I - beta_j v_j v_j^T with v_j = (head_j, tail_j).
AccelResult<QrPanelReflectors> qr_panel_factorise(std::span<float> panel, std::uint64_t rows, std::uint64_t cols);

// Applies a factored rows x cols panel's reflectors, in order, to a rows x tcols
// trailing block in place. Argument errors are `InvalidConfiguration`.
AccelResult<void> qr_packed_panel_apply(std::span<const float> panel, std::uint64_t rows, std::uint64_t cols,
                                        std::span<const float> heads, std::span<const float> betas,
                                        std::span<float> trailing, std::uint64_t tcols);

}  // namespace dravent_core::domain::decomposition
