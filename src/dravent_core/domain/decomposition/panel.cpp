/*
 * Factors f32 panels on the host, in place and row-major, for LU, Cholesky and QR. Input is
 * scanned for NaN and infinity before elimination starts, and the whole-panel routines scan their
 * factors as well, since finite input can still overflow. BlockPlace turns an index within a panel
 * into an entry of the full matrix, so that failures name what the caller passed in. For LU,
 * lu_panel_pivot must run first, because lu_panel_finish relies on its factored panel and updated
 * permutation. For QR, qr_panel_factorise leaves the packed reflectors that qr_packed_panel_apply
 * then applies to further columns.
 */
#include "dravent_core/domain/decomposition/panel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include <fmt/format.h>

#include "base/format.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"

namespace dravent_core::domain::decomposition {

namespace {

constexpr std::string_view kLuPanelLabel = "LU panel factorisation";

// Expects a value already known to be non-finite; a finite one would be reported as an infinity.
const char* non_finite_text(float v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Index of the first NaN or infinity, or the slice length.
std::size_t first_non_finite(std::span<const float> values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return i;
  return values.size();
}

// Reports only the first bad value. The cols argument is the row width of the scanned slice, which
// place.entry needs to split the flat index into row and column.
AccelResult<void> scan(std::string_view label, std::span<const float> values, const char* what, std::uint64_t cols,
                       const BlockPlace& place) {
  const std::size_t i = first_non_finite(values);
  if (i == values.size()) return {};
  return fail(Dispatch{fmt::format("{0} failed: {1} {2} is non-finite ({3})", label, what, place.entry(i, cols),
                                   non_finite_text(values[i]))});
}

AccelResult<void> require_block_length(std::span<const float> block, std::uint64_t k) {
  if (block.size() != k * k) return fail(LengthMismatch{k * k, block.size()});
  return {};
}

// vᵀ·y for a reflector v = (head, v[sv], v[2·sv], …) and a strided column y of `count`
// entries, each product rounded before it is added, in the blocked pairwise order.
float reflector_dot(float head, const float* v, std::uint64_t sv, const float* y, std::uint64_t sy,
                    std::uint64_t count) {
  return nusk_ops::application::linalg::pairwise_sum(count, [&](std::uint64_t i) {
    // The packed slot at i == 0 holds R's diagonal entry, not the reflector's first component, so
    // the head is passed separately and replaces it.
    const float p = (i == 0 ? head : v[i * sv]) * y[i * sy];
    return p;
  });
}

}  // namespace

// Maps flat index i of a slice cols wide to a flat index of the full matrix. With matrix_cols 8,
// row0 and col0 2 and cols 2, i = 5 is slice row 2, column 1, hence matrix row 4, column 3, entry
// 35. If input_rows[4] is 6, the row came from input row 6 and the result is 51.
std::uint64_t BlockPlace::entry(std::uint64_t i, std::uint64_t cols) const {
  // A matrix_cols of 0 means no place was given: the index stands as it is, and cols may then be 0
  // because nothing is divided by it.
  if (matrix_cols == 0) return i;
  DRAVENT_INVARIANT(cols != 0);
  const std::uint64_t row = row0 + i / cols;
  DRAVENT_INVARIANT(input_rows.empty() || row < input_rows.size());
  const std::uint64_t held = input_rows.empty() ? row : input_rows[row];
  return held * matrix_cols + col0 + i % cols;
}

BlockPlace BlockPlace::shifted(std::uint64_t rows, std::uint64_t cols) const {
  // input_rows is passed on whole because entry indexes it by absolute matrix row, not by an
  // offset from row0.
  return BlockPlace{matrix_cols, row0 + rows, col0 + cols, input_rows};
}

AccelResult<void> require_finite_entries(std::string_view label, std::span<const float> values) {
  return scan(label, values, "entry", 0, {});
}

AccelResult<void> require_finite_entries(std::string_view label, std::span<const float> values, std::uint64_t cols,
                                         const BlockPlace& place) {
  return scan(label, values, "entry", cols, place);
}

// The wording "factor entry" tells a computed value that overflowed from a bad input, which the
// other pair of overloads calls "entry".
AccelResult<void> require_finite_factors(std::string_view label, std::span<const float> values) {
  return scan(label, values, "factor entry", 0, {});
}

AccelResult<void> require_finite_factors(std::string_view label, std::span<const float> values, std::uint64_t cols,
                                         const BlockPlace& place) {
  return scan(label, values, "factor entry", cols, place);
}

// Right-looking elimination with partial pivoting. Multipliers end up below the diagonal, U on and
// above it, and L's unit diagonal is not stored. The result gives, for each step g, the panel row
// p >= g swapped with g, to be replayed in order. [[2, 1], [4, 6]] swaps to [[4, 6], [2, 1]],
// takes l = 0.5 and ends as [[4, 6], [0.5, -2]] with pivots {1, 1}. col0 only serves the error
// text.
AccelResult<std::vector<std::uint64_t>> lu_panel_eliminate(std::span<float> a, std::uint64_t rows,
                                                           std::uint64_t cols, std::uint64_t col0) {
  DRAVENT_INVARIANT(rows >= cols && a.size() == rows * cols);
  std::vector<std::uint64_t> piv(cols);
  for (std::uint64_t g = 0; g < cols; ++g) {
    std::uint64_t p = g;
    float best = std::fabs(a[g * cols + g]);
    for (std::uint64_t r = g + 1; r < rows; ++r) {
      const float mag = std::fabs(a[r * cols + g]);
      if (mag > best) {  // strictly greater: the first maximum wins and NaN never does
        best = mag;
        p = r;
      }
    }
    // The swap covers the full panel width, so multipliers from earlier steps travel with their
    // row and L stays consistent with the pivots.
    if (p != g)
      std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(g * cols),
                       a.begin() + static_cast<std::ptrdiff_t>((g + 1) * cols),
                       a.begin() + static_cast<std::ptrdiff_t>(p * cols));
    piv[g] = p;
    // For finite input, best is the largest magnitude at or below the diagonal, so zero leaves no
    // usable pivot in the column. The panel is left partly eliminated on this path.
    if (best == 0.0f)
      return fail(Dispatch{fmt::format("LU panel factorisation failed: pivot column {0} is exactly zero", col0 + g)});
    const float pivot = a[g * cols + g];
    for (std::uint64_t r = g + 1; r < rows; ++r) {
      const float l = a[r * cols + g] / pivot;
      a[r * cols + g] = l;
      for (std::uint64_t c = g + 1; c < cols; ++c) a[r * cols + c] = a[r * cols + c] - a[g * cols + c] * l;
    }
  }
  return piv;
}

// The pivots are relative to the block. Only the input is scanned, so finite factors are not
// guaranteed on success.
AccelResult<std::vector<std::uint64_t>> lu_factor_diagonal_block(std::span<float> block, std::uint64_t k) {
  if (auto r = require_block_length(block, k); !r) return fail(std::move(r.error()));
  if (auto r = require_finite_entries("LU panel factorisation", block); !r) return fail(std::move(r.error()));
  return lu_panel_eliminate(block, k, k);
}

// Forward substitution with the unit lower triangle of block, on the columns right of the diagonal
// block; no division is needed because L's diagonal is one. With block[1][0] = 0.5, a column (6,
// 5) becomes (6, 2). row spans the full matrix width, and its columns left of k0 are untouched.
void lu_row_panel_solve(std::span<const float> block, std::span<float> row, std::uint64_t k0, std::uint64_t kb,
                        std::uint64_t n) {
  DRAVENT_INVARIANT(block.size() == kb * kb && row.size() == kb * n && k0 + kb <= n);
  for (std::uint64_t t = k0 + kb; t < n; ++t) {
    for (std::uint64_t i = 0; i < kb; ++i) {
      float sum = 0.0f;
      // Rows j < i of this column are already solved, which is why i must ascend.
      for (std::uint64_t j = 0; j < i; ++j) sum += block[i * kb + j] * row[j * n + t];
      row[i * n + t] = row[i * n + t] - sum;
    }
  }
  // The row panel's own diagonal columns take the factored block, so the row panel holds the
  // finished factors from column k0 on.
  for (std::uint64_t i = 0; i < kb; ++i)
    for (std::uint64_t j = 0; j < kb; ++j) row[i * n + k0 + j] = block[i * kb + j];
}

// Factors the column panel, then records its interchanges in perm and parity and returns their net
// effect as row moves for the rest of the matrix. perm and parity change only after elimination
// succeeds; col_panel may already be altered on failure.
AccelResult<LuRowMoves> lu_panel_pivot(std::span<float> col_panel, std::uint64_t k0, std::uint64_t kb,
                                       std::uint64_t m2, std::span<std::uint64_t> perm, std::int8_t& parity) {
  DRAVENT_INVARIANT(col_panel.size() == (kb + m2) * kb && k0 + kb + m2 == perm.size());
  // The whole column panel takes part in the pivot search, so all of it is scanned.
  const BlockPlace place{perm.size(), k0, k0, perm};
  // perm has not been swapped yet, so it still maps the unpivoted panel rows to the input rows
  // named in the error.
  if (auto r = require_finite_entries(kLuPanelLabel, col_panel, kb, place); !r) return fail(std::move(r.error()));
  auto piv = lu_panel_eliminate(col_panel, kb + m2, kb, k0);
  if (!piv) return fail(std::move(piv.error()));
  // holder[t].second: the row whose values row holder[t].first holds after the
  // interchanges so far; rows never named hold their own.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holder;
  // Returns an index rather than a reference, since the second call in a step may append and
  // reallocate holder while the first result is still needed.
  auto slot = [&](std::uint64_t row) -> std::size_t {
    for (std::size_t t = 0; t < holder.size(); ++t)
      if (holder[t].first == row) return t;
    holder.emplace_back(row, row);
    return holder.size() - 1;
  };
  for (std::uint64_t i = 0; i < kb; ++i) {
    const std::uint64_t g = (*piv)[i];
    // A pivot already in place is no interchange, so the parity must not flip. For pivots {2, 2}
    // with k0 = 0, the swaps 0-2 and 1-2 leave rows 0, 1, 2 holding the old rows 2, 0, 1, and
    // parity flips twice.
    if (g == i) continue;
    std::swap(perm[k0 + i], perm[k0 + g]);
    parity = static_cast<std::int8_t>(-parity);
    const std::size_t a = slot(k0 + i);
    const std::size_t b = slot(k0 + g);
    std::swap(holder[a].second, holder[b].second);
  }
  // slot gives each row one record, so after sorting the destinations are ascending and distinct.
  std::sort(holder.begin(), holder.end());
  LuRowMoves moves;
  for (const auto& [row, from] : holder) {
    if (row == from) continue;  // a row swapped away and back
    moves.dest.push_back(row);
    // Sources name rows as they stood before this panel's interchanges, so applying the moves must
    // read the old values of all sources before overwriting any of them.
    moves.source.push_back(from);
  }
  return moves;
}

// row_panel must already have its rows interchanged, and perm must include this panel's swaps, so
// that the solve matches L and a bad factor is named by its input row.
AccelResult<void> lu_panel_finish(std::span<const float> col_panel, std::span<float> row_panel, std::uint64_t k0,
                                  std::uint64_t kb, std::uint64_t n, std::span<const std::uint64_t> perm) {
  DRAVENT_INVARIANT(col_panel.size() >= kb * kb && row_panel.size() == kb * n && k0 + kb <= n && perm.size() == n);
  lu_row_panel_solve(col_panel.first(kb * kb), row_panel, k0, kb, n);
  if (auto r = require_finite_factors(kLuPanelLabel, col_panel, kb, BlockPlace{n, k0, k0, perm}); !r) return r;
  // The row panel starts at matrix column 0, unlike the column panel, hence the column origin of 0
  // here.
  return require_finite_factors(kLuPanelLabel, row_panel, n, BlockPlace{n, k0, 0, perm});
}

// Builds L column by column in the lower triangle. For lower entries 4, 2, 5: the first pivot is
// 2, the entry below becomes 1, and the last pivot is sqrt(5 - 1) = 2. Without a place, entries
// are numbered within the k x k block itself.
AccelResult<void> cholesky_factor_diagonal_block(std::span<float> a, std::uint64_t k, const BlockPlace& place) {
  if (auto r = require_block_length(a, k); !r) return r;
  // Only the lower triangle is read, so only it is checked: an entry above the diagonal
  // is ignored inside a diagonal block as it is everywhere else.
  const BlockPlace block = place.matrix_cols != 0 ? place : BlockPlace{k, 0, 0};
  // Each row's lower part is scanned as a one-row slice of width j + 1, so the flat index is the
  // column and the shift supplies the row.
  for (std::uint64_t j = 0; j < k; ++j)
    if (auto r = require_finite_entries("Cholesky panel factorisation", a.subspan(j * k, j + 1), j + 1,
                                        block.shifted(j, 0));
        !r)
      return r;
  for (std::uint64_t j = 0; j < k; ++j) {
    float sq = 0.0f;
    // Columns t < j of this row are final by now, so their squares give the amount to take off the
    // diagonal.
    for (std::uint64_t t = 0; t < j; ++t) sq += a[j * k + t] * a[j * k + t];
    const float d = a[j * k + j] - sq;
    if (d <= 0.0f)  // a NaN d does not compare and does not fail here
      return fail(Dispatch{fmt::format(
          "Cholesky panel factorisation failed: pivot {0} is not positive ({1}); matrix is not positive-definite",
          place.col0 + j, base::plain_float(d))});
    const float diag = std::sqrt(d);
    a[j * k + j] = diag;
    for (std::uint64_t r = j + 1; r < k; ++r) {
      float dot = 0.0f;
      for (std::uint64_t t = 0; t < j; ++t) dot += a[r * k + t] * a[j * k + t];
      a[r * k + j] = (a[r * k + j] - dot) / diag;
    }
    // Clearing the rest of row j loses nothing, because the factorisation reads only on and below
    // the diagonal.
    for (std::uint64_t c = j + 1; c < k; ++c) a[j * k + c] = 0.0f;
  }
  return {};
}

// Factors the diagonal block, then solves the m2 rows beneath it against L^T. The panel is taken
// to reach the matrix's last row, so the order is k0 + kb + m2. A failed pivot returns before the
// lower rows are touched.
AccelResult<void> cholesky_panel_factorise(std::span<float> p, std::uint64_t kb, std::uint64_t m2, std::uint64_t k0) {
  DRAVENT_INVARIANT(p.size() >= (kb + m2) * kb);
  const BlockPlace place{k0 + kb + m2, k0, k0};
  if (auto r = cholesky_factor_diagonal_block(p.first(kb * kb), kb, place); !r) return r;
  // Column i uses the solved columns t < i of the same row, so i must ascend. With L = [[2, 0],
  // [1, 2]], a row (6, 7) becomes 6 / 2 = 3, then (7 - 3 * 1) / 2 = 2.
  for (std::uint64_t i = 0; i < kb; ++i) {
    for (std::uint64_t r = kb; r < kb + m2; ++r) {
      float dot = 0.0f;
      for (std::uint64_t t = 0; t < i; ++t) dot += p[r * kb + t] * p[i * kb + t];
      p[r * kb + i] = (p[r * kb + i] - dot) / p[i * kb + i];
    }
  }
  // Without scaling, finite input can overflow (entries near 1e19 square past f32).
  return require_finite_factors("Cholesky panel factorisation", p.first((kb + m2) * kb), kb, place);
}

// Generates one reflector per column from the diagonal down and applies it at once to the columns
// on its right. R stays on and above the diagonal and the reflector tails below it; heads and
// betas are returned apart, as the diagonal slot belongs to R.
AccelResult<QrPanelReflectors> qr_panel_factorise(std::span<float> a, std::uint64_t rows, std::uint64_t cols,
                                                  const BlockPlace& place) {
  constexpr std::string_view label = "QR panel factorisation";
  if (a.size() != rows * cols) return fail(LengthMismatch{rows * cols, a.size()});
  if (rows < cols)
    return fail(Dispatch{fmt::format("QR panel requires m \u2265 n, got [{0}, {1}]", rows, cols)});
  if (auto r = require_finite_entries(label, a, cols, place); !r) return fail(std::move(r.error()));
  QrPanelReflectors out;
  out.heads.resize(cols);
  out.betas.resize(cols);
  for (std::uint64_t j = 0; j < cols; ++j) {
    // Prescaled when the column lies outside a safe binade, so tiny or huge full-rank
    // columns are not mistaken for zero or infinite ones.
    const auto generated = nusk_ops::application::linalg::householder_column_generate(a.data() + j * cols + j, cols,
                                                                                       rows - j);
    if (!generated)
      return fail(
          Dispatch{fmt::format("QR pivot column {0} has zero norm: matrix is rank-deficient", place.col0 + j)});
    const float h = generated->head;
    const float beta = generated->beta;
    for (std::uint64_t l = j + 1; l < cols; ++l) {
      // w must be complete before column l changes, since both updates below use the same product.
      // For v = (1, 1), beta = 1 and a column (3, 1), w = 4 and the column becomes (-1, -3), its
      // norm unchanged.
      const float w = reflector_dot(h, a.data() + j * cols + j, cols, a.data() + j * cols + l, cols, rows - j);
      const float wb = w * beta;
      // Row j uses the head explicitly; the loop after it can use the stored tail.
      a[j * cols + l] = a[j * cols + l] - h * wb;
      for (std::uint64_t i = j + 1; i < rows; ++i) a[i * cols + l] = a[i * cols + l] - a[i * cols + j] * wb;
    }
    out.heads[j] = h;
    out.betas[j] = beta;
  }
  // A column norm above the f32 maximum still makes R infinite.
  if (auto r = require_finite_factors(label, a, cols, place); !r) return fail(std::move(r.error()));
  return out;
}

// Applies the panel's reflectors to trailing columns, as qr_panel_factorise does to its own. The
// panel must still hold its tails, so the call has to come before they are moved out. The result
// is not scanned here.
AccelResult<void> qr_packed_panel_apply(std::span<const float> panel, std::uint64_t rows, std::uint64_t cols,
                                        std::span<const float> heads, std::span<const float> betas,
                                        std::span<float> trailing, std::uint64_t tcols, const BlockPlace& place) {
  // The expected lengths are computed with overflow checks first, so a wrapped product cannot
  // match a short span.
  std::uint64_t panel_len = 0;
  std::uint64_t trailing_len = 0;
  if (__builtin_mul_overflow(rows, cols, &panel_len))
    return fail(InvalidConfiguration{fmt::format("QR panel shape [{0}, {1}] overflows element count", rows, cols)});
  if (__builtin_mul_overflow(rows, tcols, &trailing_len))
    return fail(
        InvalidConfiguration{fmt::format("QR trailing shape [{0}, {1}] overflows element count", rows, tcols)});
  if (rows < cols)
    return fail(InvalidConfiguration{
        fmt::format("QR packed-panel application requires rows \u2265 columns, got [{0}, {1}]", rows, cols)});
  const struct {
    const char* name;
    std::uint64_t len;
    std::uint64_t expected;
  } parts[] = {{"panel", panel.size(), panel_len},
               {"heads", heads.size(), cols},
               {"betas", betas.size(), cols},
               {"trailing", trailing.size(), trailing_len}};
  for (const auto& p : parts)
    if (p.len != p.expected)
      return fail(InvalidConfiguration{
          fmt::format("QR packed-panel {0} length {1} does not match expected {2}", p.name, p.len, p.expected)});
  // Heads and betas, one per panel column, are named by that column.
  const BlockPlace by_column{place.matrix_cols, 0, place.col0};
  if (auto r = require_finite_entries("QR packed panel", panel, cols, place); !r) return r;
  if (auto r = require_finite_entries("QR packed-panel heads", heads, cols, by_column); !r) return r;
  if (auto r = require_finite_entries("QR packed-panel betas", betas, cols, by_column); !r) return r;
  // The trailing block shares the panel's rows and begins just after its last column, so only the
  // column origin shifts.
  if (auto r = require_finite_entries("QR packed-panel trailing application", trailing, tcols, place.shifted(0, cols));
      !r)
    return r;

  // Ascending order applies H_0 first, which gives Q^T times the trailing block; reversing it
  // would give Q instead.
  for (std::uint64_t j = 0; j < cols; ++j) {
    const float h = heads[j];
    const float beta = betas[j];
    for (std::uint64_t c = 0; c < tcols; ++c) {
      // Both pointers start at row j, with strides cols and tcols walking down a column, so rows
      // above j, already final parts of R, are left alone.
      const float w = reflector_dot(h, panel.data() + j * cols + j, cols, trailing.data() + j * tcols + c, tcols,
                                    rows - j);
      const float wb = w * beta;
      trailing[j * tcols + c] = trailing[j * tcols + c] - h * wb;
      for (std::uint64_t i = j + 1; i < rows; ++i)
        trailing[i * tcols + c] = trailing[i * tcols + c] - wb * panel[i * cols + j];
    }
  }
  return {};
}

}  // namespace dravent_core::domain::decomposition
