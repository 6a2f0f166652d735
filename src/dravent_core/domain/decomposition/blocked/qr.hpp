#pragma once
// Blocked right-looking Householder QR, A = Q R, of an m x n device matrix (m >= n),
// and the formation of Q from its reflectors.
// Each panel is factored on the host; its kb reflectors act on the trailing columns in
// compact-WY form, H_0 H_1 ... H_{kb-1} = I - V T V^T (T upper triangular, made on
// the host), as GEMM passes:
//   W = -V^T A2 (over row blocks of at most kWyRowBlock rows), A2 -= (-V T^T) W.
// T is folded into V on the host (in f64), so each panel costs one upload and
// GEMM passes only. A backend with `qr_host_finish` factors the last two panels on the
// host instead, saving one update and one panel read. Q is formed backwards over the
// panels, each acting on the trailing block Q[k0:, k0:] only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_core/domain/decomposition/panel.hpp"

namespace dravent_core::domain::decomposition::blocked {

template <class Buffer>
struct BlockedQr {
  // m x n row-major: R on and above the diagonal, below it column j holds the tail of
  // reflector j (H_j = I - beta_j v_j v_j^T, v_j = (heads[j], tail), heads[j] = 1).
  std::vector<float> packed;
  std::vector<float> heads;  // n values
  std::vector<float> betas;  // n values
  Buffer matrix;             // R on and above the diagonal, zeros below
};

namespace detail {

// Moves the reflector tails of a rows x cols host panel into `packed` (matrix rows
// row0.., columns col0..) and clears them in the panel, which then holds only R.
inline void move_tails(std::span<float> panel, std::uint64_t rows, std::uint64_t cols, std::span<float> packed,
                       std::uint64_t n, std::uint64_t row0, std::uint64_t col0) {
  for (std::uint64_t j = 0; j < cols; ++j)
    for (std::uint64_t i = j + 1; i < rows; ++i) {
      packed[(row0 + i) * n + col0 + j] = panel[i * cols + j];
      panel[i * cols + j] = 0.0f;
    }
}

// The rows of one GEMM pass in W = -V^T A2: the sum over a panel's height is split into
// blocks of at most this many rows, each summed on its own and added into W in row
// order, so no single running sum (nor any invocation's loop) grows with m.
inline constexpr std::uint64_t kWyRowBlock = 2048;

// Element offsets of one panel's operands in the staging buffer: V^T (kb x rows), then
// -V M (rows x kb) with M = T or T^T, then W (kb x w_cols, zeros when staged).
struct WyLayout {
  std::uint64_t rows = 0;
  std::uint64_t kb = 0;
  std::uint64_t w_cols = 0;
  std::uint64_t u_offset() const { return kb * rows; }
  std::uint64_t w_offset() const { return 2 * kb * rows; }
  std::uint64_t size() const { return 2 * kb * rows + kb * w_cols; }
};

// Stages the panel of columns k0 .. k0+kb-1 of the packed reflectors (m x n row-major,
// tails below the diagonal; v_j = (heads[j], tail)) for `apply_wy`. With `transpose_t`
// the staged product is -V T^T, which applies the panel's transpose (the factorisation);
// otherwise -V T, which applies the panel (Q formation).
inline void stage_wy(std::span<const float> packed, std::uint64_t n, std::span<const float> heads,
                     std::span<const float> betas, const WyLayout& L, std::uint64_t k0, bool transpose_t,
                     std::vector<float>& staged) {
  const std::uint64_t rows = L.rows;
  const std::uint64_t kb = L.kb;
  staged.assign(L.size(), 0.0f);
  float* vt = staged.data();
  for (std::uint64_t j = 0; j < kb; ++j) {
    float* row = vt + j * rows;
    row[j] = heads[k0 + j];
    for (std::uint64_t i = j + 1; i < rows; ++i) row[i] = packed[(k0 + i) * n + k0 + j];
  }
  // T by columns: T(j, j) = beta_j, T(0:j, j) = -beta_j T(0:j, 0:j) V(:, 0:j)^T v_j, in f64.
  std::vector<double> t(kb * kb, 0.0);
  std::vector<double> z(kb, 0.0);
  for (std::uint64_t j = 0; j < kb; ++j) {
    const float* vj = vt + j * rows;
    for (std::uint64_t i = 0; i < j; ++i) {
      const float* vi = vt + i * rows;
      double dot = 0.0;
      for (std::uint64_t r = j; r < rows; ++r) dot += static_cast<double>(vi[r]) * vj[r];
      z[i] = dot;
    }
    const double beta = betas[k0 + j];
    for (std::uint64_t i = 0; i < j; ++i) {
      double sum = 0.0;
      for (std::uint64_t l = i; l < j; ++l) sum += t[i * kb + l] * z[l];
      t[i * kb + j] = -beta * sum;
    }
    t[j * kb + j] = beta;
  }
  // -V M, row by row.
  std::vector<double> acc(kb);
  float* u = staged.data() + L.u_offset();
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::uint64_t l = 0; l < kb && l <= r; ++l) {
      const double v = vt[l * rows + r];
      if (v == 0.0) continue;
      for (std::uint64_t c = 0; c < kb; ++c) acc[c] += v * (transpose_t ? t[c * kb + l] : t[l * kb + c]);
    }
    for (std::uint64_t c = 0; c < kb; ++c) u[r * kb + c] = static_cast<float>(-acc[c]);
  }
}

// target(rows x w_cols at `offset`, row stride `stride`) -= (V M) V^T target, from the
// operands `stage_wy` placed in `wy`: W -= V^T target by row blocks, then
// target -= (-V M) W.
template <BlockedFactorBackend B>
AccelResult<void> apply_wy(typename B::Context& ctx, typename B::Buffer& wy, typename B::Buffer& target,
                           std::uint64_t offset, std::uint64_t stride, const WyLayout& L) {
  using Buffer = typename B::Buffer;
  for (std::uint64_t r0 = 0; r0 < L.rows; r0 += kWyRowBlock) {
    const GemmArgs<Buffer> partial{MatrixView<const Buffer>{&wy, r0, L.rows},
                                   MatrixView<const Buffer>{&target, offset + r0 * stride, stride},
                                   MatrixView<Buffer>{&wy, L.w_offset(), L.w_cols},
                                   L.kb,
                                   std::min(kWyRowBlock, L.rows - r0),
                                   L.w_cols};
    if (auto r = B::gemm_update(ctx, partial); !r) return r;
  }
  const GemmArgs<Buffer> update{MatrixView<const Buffer>{&wy, L.u_offset(), L.kb},
                                MatrixView<const Buffer>{&wy, L.w_offset(), L.w_cols},
                                MatrixView<Buffer>{&target, offset, stride},
                                L.rows,
                                L.kb,
                                L.w_cols};
  return B::gemm_update(ctx, update);
}

}  // namespace detail

// Factors the dense row-major m x n device matrix in place (m >= n >= 1, b >= 1).
// The matrix is returned on success and released on failure.
template <BlockedFactorBackend B>
AccelResult<BlockedQr<typename B::Buffer>> blocked_qr(typename B::Context& ctx, typename B::Buffer matrix,
                                                      std::uint64_t m, std::uint64_t n, std::uint64_t b) {
  DRAVENT_INVARIANT(b != 0);
  DRAVENT_INVARIANT(n != 0 && m >= n);
  using Buffer = typename B::Buffer;

  const std::uint64_t bw = std::min(b, n);
  std::vector<float> packed(m * n, 0.0f);
  std::vector<float> heads;
  std::vector<float> betas;
  heads.reserve(n);
  betas.reserve(n);
  std::vector<float> panel;
  panel.reserve(bw * m);
  std::vector<float> staged;
  std::vector<float> trailing;
  std::vector<float> whole;

  auto workspace = B::alloc_workspace(ctx, m * n);
  if (!workspace) return fail(std::move(workspace.error()));
  Buffer& ws = *workspace;
  // One panel's V^T, -V T^T and W; a single panel updates nothing.
  std::optional<Buffer> wy;
  if (bw < n) {
    auto staging = B::alloc_workspace(ctx, detail::WyLayout{m, bw, n - bw}.size());
    if (!staging) return fail(std::move(staging.error()));
    wy.emplace(std::move(*staging));
  }

  for (std::uint64_t k0 = 0; k0 < n; k0 += bw) {
    const std::uint64_t rows = m - k0;
    const std::uint64_t rem = n - k0;
    const std::uint64_t kb = std::min(bw, rem);
    const std::uint64_t d = rem - kb;
    const MatrixRegion region{n, k0, k0, rows, kb};
    // Failures name the matrix's column or entry.
    const BlockPlace place{n, k0, k0};

    if (k0 == 0 && d > 0) {
      // The updates spread a NaN or infinity over its whole column before a later panel
      // could see it, so the input is scanned whole, and the text names its entry.
      if (auto r = B::read_region(ctx, matrix, MatrixRegion{n, 0, 0, m, n}, ws, whole); !r)
        return fail(std::move(r.error()));
      DRAVENT_INVARIANT(whole.size() == m * n);
      if (auto r = require_finite_entries("QR panel factorisation", whole, n, place); !r)
        return fail(std::move(r.error()));
      panel.resize(m * kb);
      for (std::uint64_t i = 0; i < m; ++i)
        std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(i * n), kb,
                    panel.begin() + static_cast<std::ptrdiff_t>(i * kb));
    } else if (auto r = B::read_region(ctx, matrix, region, ws, panel); !r) {
      return fail(std::move(r.error()));
    }
    DRAVENT_INVARIANT(panel.size() == rows * kb);
    auto refl = qr_panel_factorise(std::span<float>(panel), rows, kb, place);
    if (!refl) return fail(std::move(refl.error()));
    heads.insert(heads.end(), refl->heads.begin(), refl->heads.end());
    betas.insert(betas.end(), refl->betas.begin(), refl->betas.end());

    if constexpr (B::qr_host_finish) {
      if (rem > bw && d <= bw) {
        // The last d columns follow this panel: apply it and factor them on the host.
        const MatrixRegion tail_region{n, k0, k0 + kb, rows, d};
        if (auto r = B::read_region(ctx, matrix, tail_region, ws, trailing); !r) return fail(std::move(r.error()));
        DRAVENT_INVARIANT(trailing.size() == rows * d);
        if (auto r = qr_packed_panel_apply(panel, rows, kb, refl->heads, refl->betas, trailing, d, place); !r)
          return fail(std::move(r.error()));
        auto last = qr_panel_factorise(std::span<float>(trailing).subspan(kb * d), rows - kb, d, place.shifted(kb, kb));
        if (!last) return fail(std::move(last.error()));
        heads.insert(heads.end(), last->heads.begin(), last->heads.end());
        betas.insert(betas.end(), last->betas.begin(), last->betas.end());
        detail::move_tails(panel, rows, kb, packed, n, k0, k0);
        detail::move_tails(std::span<float>(trailing).subspan(kb * d), rows - kb, d, packed, n, k0 + kb, k0 + kb);
        if (auto r = B::write_region(ctx, matrix, region, ws, panel); !r) return fail(std::move(r.error()));
        if (auto r = B::write_region(ctx, matrix, tail_region, ws, trailing); !r) return fail(std::move(r.error()));
        break;
      }
    }

    detail::move_tails(panel, rows, kb, packed, n, k0, k0);
    if (auto r = B::write_region(ctx, matrix, region, ws, panel); !r) return fail(std::move(r.error()));
    if (d > 0) {
      const detail::WyLayout layout{rows, kb, d};
      detail::stage_wy(packed, n, heads, betas, layout, k0, true, staged);
      if (auto r = B::upload_reflectors(ctx, *wy, staged); !r) return fail(std::move(r.error()));
      if (auto r = detail::apply_wy<B>(ctx, *wy, matrix, k0 * n + k0 + kb, n, layout); !r)
        return fail(std::move(r.error()));
    }
  }

  // R rows above later panels were last touched by device updates: read the whole matrix.
  if (auto r = B::read_region(ctx, matrix, MatrixRegion{n, 0, 0, m, n}, ws, whole); !r)
    return fail(std::move(r.error()));
  DRAVENT_INVARIANT(whole.size() == m * n);
  for (std::uint64_t i = 0; i < n; ++i)
    std::copy(whole.begin() + static_cast<std::ptrdiff_t>(i * n + i),
              whole.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), packed.begin() + static_cast<std::ptrdiff_t>(i * n + i));
  if (auto r = require_finite_factors("QR factorisation", packed); !r) return fail(std::move(r.error()));
  return BlockedQr<Buffer>{std::move(packed), std::move(heads), std::move(betas), std::move(matrix)};
}

// Q = H_0 H_1 ... H_{k-1}, k = min(m, n), into `q`, which holds the m x m identity
// (row-major), from the packed reflectors of `blocked_qr` or the host QR (packed m x n,
// heads and betas at least k each). Panels of b reflectors run last first; the panel at
// k0 acts on Q[k0:, k0:] alone, the rest of Q being the identity's there.
template <BlockedFactorBackend B>
AccelResult<void> blocked_qr_form_q(typename B::Context& ctx, typename B::Buffer& q, std::span<const float> packed,
                                    std::span<const float> heads, std::span<const float> betas, std::uint64_t m,
                                    std::uint64_t n, std::uint64_t b) {
  DRAVENT_INVARIANT(b != 0);
  const std::uint64_t k = std::min(m, n);
  if (k == 0) return {};
  DRAVENT_INVARIANT(packed.size() == m * n && heads.size() >= k && betas.size() >= k);
  const std::uint64_t bw = std::min(b, k);
  auto wy = B::alloc_workspace(ctx, detail::WyLayout{m, bw, m}.size());
  if (!wy) return fail(std::move(wy.error()));
  std::vector<float> staged;
  for (std::uint64_t k0 = (k - 1) / bw * bw;; k0 -= bw) {
    const std::uint64_t rows = m - k0;
    const detail::WyLayout layout{rows, std::min(bw, k - k0), rows};
    detail::stage_wy(packed, n, heads, betas, layout, k0, false, staged);
    if (auto r = B::upload_reflectors(ctx, *wy, staged); !r) return r;
    if (auto r = detail::apply_wy<B>(ctx, *wy, q, k0 * m + k0, m, layout); !r) return r;
    if (k0 == 0) break;
  }
  return {};
}

}  // namespace dravent_core::domain::decomposition::blocked
