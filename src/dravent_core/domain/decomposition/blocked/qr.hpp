#pragma once
// Blocked right-looking Householder QR, A = Q R, of an m x n device matrix (m >= n).
// Each panel is factored on the host; its reflectors are applied to the trailing
// columns by one device pass. A backend with `qr_host_finish` factors the last two
// panels on the host instead, saving one update pass and one panel read.
#include <algorithm>
#include <cstdint>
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
  // reflector j (H_j = I - beta_j v_j v_j^T, v_j = (heads[j], tail), unnormalised).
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
  std::vector<float> vectors;
  vectors.reserve(bw * m);
  std::vector<float> trailing;

  auto workspace = B::alloc_workspace(ctx, m * n);
  if (!workspace) return fail(std::move(workspace.error()));
  auto reflectors = B::alloc_workspace(ctx, bw * m);
  if (!reflectors) return fail(std::move(reflectors.error()));
  auto table = B::alloc_reflector_table(ctx, bw);
  if (!table) return fail(std::move(table.error()));
  Buffer& ws = *workspace;

  for (std::uint64_t k0 = 0; k0 < n; k0 += bw) {
    const std::uint64_t rows = m - k0;
    const std::uint64_t rem = n - k0;
    const std::uint64_t kb = std::min(bw, rem);
    const std::uint64_t d = rem - kb;
    const MatrixRegion region{n, k0, k0, rows, kb};

    if (auto r = B::read_region(ctx, matrix, region, ws, panel); !r) return fail(std::move(r.error()));
    DRAVENT_INVARIANT(panel.size() == rows * kb);
    auto refl = qr_panel_factorise(std::span<float>(panel), rows, kb);
    if (!refl) return fail(std::move(refl.error()));
    heads.insert(heads.end(), refl->heads.begin(), refl->heads.end());
    betas.insert(betas.end(), refl->betas.begin(), refl->betas.end());

    if constexpr (B::qr_host_finish) {
      if (rem > bw && d <= bw) {
        // The last d columns follow this panel: apply it and factor them on the host.
        const MatrixRegion tail_region{n, k0, k0 + kb, rows, d};
        if (auto r = B::read_region(ctx, matrix, tail_region, ws, trailing); !r) return fail(std::move(r.error()));
        DRAVENT_INVARIANT(trailing.size() == rows * d);
        if (auto r = qr_packed_panel_apply(panel, rows, kb, refl->heads, refl->betas, trailing, d); !r)
          return fail(std::move(r.error()));
        auto last = qr_panel_factorise(std::span<float>(trailing).subspan(kb * d), rows - kb, d);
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

    HouseholderArgs args;
    if (d > 0) {
      vectors.clear();
      args.vector_offsets.reserve(kb);
      for (std::uint64_t j = 0; j < kb; ++j) {
        args.vector_offsets.push_back(vectors.size());
        vectors.push_back(refl->heads[j]);
        for (std::uint64_t i = j + 1; i < rows; ++i) vectors.push_back(panel[i * kb + j]);
      }
    }
    detail::move_tails(panel, rows, kb, packed, n, k0, k0);
    if (auto r = B::write_region(ctx, matrix, region, ws, panel); !r) return fail(std::move(r.error()));
    if (d > 0) {
      if (auto r = B::upload_reflectors(ctx, *reflectors, vectors); !r) return fail(std::move(r.error()));
      args.betas = std::move(refl->betas);
      args.panel_rows = rows;
      args.trail_cols = d;
      args.matrix_cols = n;
      args.k = k0;
      if (auto r = B::householder_update(ctx, *reflectors, matrix, *table, args); !r)
        return fail(std::move(r.error()));
    }
  }

  // R rows above later panels were last touched by device updates: read the whole matrix.
  std::vector<float> whole;
  whole.reserve(m * n);
  if (auto r = B::read_region(ctx, matrix, MatrixRegion{n, 0, 0, m, n}, ws, whole); !r)
    return fail(std::move(r.error()));
  DRAVENT_INVARIANT(whole.size() == m * n);
  for (std::uint64_t i = 0; i < n; ++i)
    std::copy(whole.begin() + static_cast<std::ptrdiff_t>(i * n + i),
              whole.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), packed.begin() + static_cast<std::ptrdiff_t>(i * n + i));
  if (auto r = require_finite_factors("QR factorisation", packed); !r) return fail(std::move(r.error()));
  return BlockedQr<Buffer>{std::move(packed), std::move(heads), std::move(betas), std::move(matrix)};
}

}  // namespace dravent_core::domain::decomposition::blocked
