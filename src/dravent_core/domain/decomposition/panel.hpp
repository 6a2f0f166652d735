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

// The row interchanges of one LU panel as moves of whole matrix rows: row dest[j]
// takes what row source[j] held before any of them, for j in order of destination.
// `source` is a permutation of `dest`, so no row is lost or doubled.
struct LuRowMoves {
  std::vector<std::uint64_t> dest;
  std::vector<std::uint64_t> source;
};

// First half of one LU panel of the blocked driver. `col_panel` is (kb + m2) x kb:
// matrix rows k0 .. n-1 and columns k0 .. k0+kb-1. It is scanned for non-finite
// entries and eliminated with the pivot of column k0+j sought over all rows
// k0+j .. n-1; afterwards it holds L11\U11 over L21. Every interchange is recorded in
// `perm` and `parity`, and the returned moves apply all of them, composed, to the
// matrix rows (empty when no row changes place).
AccelResult<LuRowMoves> lu_panel_pivot(std::span<float> col_panel, std::uint64_t k0, std::uint64_t kb,
                                       std::uint64_t m2, std::span<std::uint64_t> perm, std::int8_t& parity);

// Second half: `row_panel` (kb x n) holds matrix rows k0 .. k0+kb-1 read after the
// moves were applied. It gets the factored block at columns k0 .. k0+kb-1 and U12 to
// their right; then both panels are checked for non-finite factors.
AccelResult<void> lu_panel_finish(std::span<const float> col_panel, std::span<float> row_panel, std::uint64_t k0,
                                  std::uint64_t kb, std::uint64_t n);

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
