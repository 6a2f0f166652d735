#pragma once
// Blocked right-looking Cholesky A = L L^T. Each panel of columns is factored on the
// host and written back; the trailing lower triangle gets one SYRK pass on the device.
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
struct BlockedCholesky {
  // L on and below the diagonal; 0 in the strict upper part of each diagonal block;
  // the input's values above the diagonal blocks (the callers clear them).
  Buffer matrix;
  std::vector<float> diagonal;  // the n diagonal entries of L
};

// Factors the n x n symmetric positive-definite device matrix in place, reading only
// its lower triangle (n >= 1, b >= 1). The matrix is returned on success and released
// on failure; a failure names the matrix's pivot or entry, not the panel's.
template <BlockedFactorBackend B>
AccelResult<BlockedCholesky<typename B::Buffer>> blocked_cholesky(typename B::Context& ctx,
                                                                  typename B::Buffer matrix, std::uint64_t n,
                                                                  std::uint64_t b) {
  DRAVENT_INVARIANT(b != 0);
  DRAVENT_INVARIANT(n != 0);
  using Buffer = typename B::Buffer;

  std::vector<float> diagonal(n, 0.0f);
  const std::uint64_t bw = std::min(b, n);
  std::vector<float> panel;
  panel.reserve(n * bw);

  auto workspace = B::alloc_workspace(ctx, n * bw);
  if (!workspace) return fail(std::move(workspace.error()));
  Buffer& ws = *workspace;

  for (std::uint64_t k0 = 0; k0 < n; k0 += bw) {
    const std::uint64_t rem = n - k0;
    const std::uint64_t kb = std::min(bw, rem);
    const std::uint64_t m2 = rem - kb;
    const MatrixRegion region{n, k0, k0, rem, kb};

    if (auto r = B::read_region(ctx, matrix, region, ws, panel); !r) return fail(std::move(r.error()));
    DRAVENT_INVARIANT(panel.size() == rem * kb);
    if (auto r = cholesky_panel_factorise(std::span<float>(panel), kb, m2, k0); !r)
      return fail(std::move(r.error()));
    for (std::uint64_t i = 0; i < kb; ++i) diagonal[k0 + i] = panel[i * (kb + 1)];
    if (auto r = B::write_region(ctx, matrix, region, ws, panel); !r) return fail(std::move(r.error()));
    if (m2 > 0) {
      const SyrkArgs s{m2, n, (k0 + kb) * (n + 1), kb, (k0 + kb) * n + k0, n};
      if (auto r = B::syrk_update(ctx, matrix, s); !r) return fail(std::move(r.error()));
    }
  }
  return BlockedCholesky<Buffer>{std::move(matrix), std::move(diagonal)};
}

}  // namespace dravent_core::domain::decomposition::blocked
