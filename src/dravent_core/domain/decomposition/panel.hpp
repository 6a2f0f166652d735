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

// Where a compact row-major host block lies in the matrix the drivers factor, so that
// failure texts name the matrix's own indices, not the block's: block element (r, c)
// is matrix element (row0 + r, col0 + c), an entry is named by its row-major index in
// the matrix (matrix_cols columns), and with `input_rows` (LU's interchanges so far)
// matrix row i holds row input_rows[i] of the input. The default place is the block
// itself.
struct BlockPlace {
  std::uint64_t matrix_cols = 0;  // 0: the block is the whole matrix
  std::uint64_t row0 = 0;
  std::uint64_t col0 = 0;
  std::span<const std::uint64_t> input_rows = {};

  // The matrix index of element i of the block, which has `cols` columns.
  std::uint64_t entry(std::uint64_t i, std::uint64_t cols) const;
  // The place of the block that starts `rows` rows and `cols` columns further on.
  BlockPlace shifted(std::uint64_t rows, std::uint64_t cols) const;
};

// Rejects the first NaN or infinity of an input slice, a block of `cols` columns at
// `place`: `Dispatch` "<label> failed: entry <index> is non-finite (NaN|inf|-inf)".
// Without a place the index is the slice's own.
AccelResult<void> require_finite_entries(std::string_view label, std::span<const float> values);
AccelResult<void> require_finite_entries(std::string_view label, std::span<const float> values, std::uint64_t cols,
                                         const BlockPlace& place);

// Rejects a non-finite value among computed factors (f32 overflow of finite input):
// `Dispatch` "<label> failed: factor entry <index> is non-finite (NaN|inf|-inf)".
AccelResult<void> require_finite_factors(std::string_view label, std::span<const float> values);
AccelResult<void> require_finite_factors(std::string_view label, std::span<const float> values, std::uint64_t cols,
                                         const BlockPlace& place);

// LU with partial pivoting of a k x k block, in place. Returns the pivot row chosen
// at each step (applied in order g = 0, 1, ...). Fails with `LengthMismatch` for a
// block that is not k x k, the non-finite error, or the exactly-zero pivot column.
AccelResult<std::vector<std::uint64_t>> lu_factor_diagonal_block(std::span<float> block, std::uint64_t k);

// Right-looking LU with partial pivoting of a rows x cols panel (rows >= cols), in
// place, without scans: the pivot of column g is the first largest |a| among rows
// g .. rows-1. Returns the pivot list, or the exactly-zero pivot column error, which
// names column col0 + g (the panel's first column is matrix column col0).
AccelResult<std::vector<std::uint64_t>> lu_panel_eliminate(std::span<float> panel, std::uint64_t rows,
                                                           std::uint64_t cols, std::uint64_t col0 = 0);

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
// matrix rows (empty when no row changes place). The matrix has perm.size() columns;
// a failure names the matrix's column, or the input's entry (through `perm`).
AccelResult<LuRowMoves> lu_panel_pivot(std::span<float> col_panel, std::uint64_t k0, std::uint64_t kb,
                                       std::uint64_t m2, std::span<std::uint64_t> perm, std::int8_t& parity);

// Second half: `row_panel` (kb x n) holds matrix rows k0 .. k0+kb-1 read after the
// moves were applied. It gets the factored block at columns k0 .. k0+kb-1 and U12 to
// their right; then both panels are checked for non-finite factors, an entry named by
// its place in the input (the row through `perm`, which holds this panel's moves).
AccelResult<void> lu_panel_finish(std::span<const float> col_panel, std::span<float> row_panel, std::uint64_t k0,
                                  std::uint64_t kb, std::uint64_t n, std::span<const std::uint64_t> perm);

// Lower Cholesky of a k x k block in place, reading (and checking for NaN and infinity)
// only its lower triangle and zeroing its strict upper triangle. A failure names the
// pivot and entry at `place` (a diagonal block: row0 = col0).
AccelResult<void> cholesky_factor_diagonal_block(std::span<float> block, std::uint64_t k,
                                                 const BlockPlace& place = {});

// One Cholesky panel of (kb + m2) x kb at matrix row and column k0 of an
// (k0 + kb + m2)-order matrix: L11 in its first kb rows, L21 = A21 L11^-T below.
AccelResult<void> cholesky_panel_factorise(std::span<float> panel, std::uint64_t kb, std::uint64_t m2,
                                           std::uint64_t k0 = 0);

struct QrPanelReflectors {
  std::vector<float> heads;
  std::vector<float> betas;
};

// Householder QR of a rows x cols panel in place: R on and above the diagonal, the
// reflector tails below it; H_j = I - beta_j v_j v_j^T with v_j = (head_j, tail_j),
// normalised to head_j = 1 (beta_j in [1, 2]), so no v^T a overflows where R does not.
// A failure names the matrix's column and entry at `place`.
AccelResult<QrPanelReflectors> qr_panel_factorise(std::span<float> panel, std::uint64_t rows, std::uint64_t cols,
                                                  const BlockPlace& place = {});

// Applies a factored rows x cols panel's reflectors, in order, to a rows x tcols
// trailing block in place. Argument errors are `InvalidConfiguration`. The panel lies
// at `place`, the trailing block right of it; heads and betas are named by column.
AccelResult<void> qr_packed_panel_apply(std::span<const float> panel, std::uint64_t rows, std::uint64_t cols,
                                        std::span<const float> heads, std::span<const float> betas,
                                        std::span<float> trailing, std::uint64_t tcols,
                                        const BlockPlace& place = {});

}  // namespace dravent_core::domain::decomposition
