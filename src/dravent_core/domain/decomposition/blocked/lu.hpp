#pragma once
// Blocked right-looking LU with partial pivoting over whole columns. Each panel is
// factored on the host; its interchanges move the matrix rows in one device gather,
// its rows are written back and the trailing block gets one GEMM pass on the device.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_core/domain/decomposition/panel.hpp"

namespace dravent_core::domain::decomposition::blocked {

template <class Buffer>
struct BlockedLu {
  std::vector<std::uint64_t> perm;  // row i of the factor is row perm[i] of the input
  Buffer matrix;                    // L multipliers below the diagonal, U on and above
  std::vector<float> host;          // n x n copy of the factored matrix
  std::int8_t parity = 1;           // sign of the row permutation
};

// Factors the n x n dense row-major device matrix in place (n >= 1, b >= 1). The
// matrix is owned by the run: returned on success, released on failure.
template <BlockedFactorBackend B>
AccelResult<BlockedLu<typename B::Buffer>> blocked_lu(typename B::Context& ctx, typename B::Buffer matrix,
                                                      std::uint64_t n, std::uint64_t b) {
  DRAVENT_INVARIANT(b != 0);
  DRAVENT_INVARIANT(n != 0);
  using Buffer = typename B::Buffer;

  std::vector<std::uint64_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  std::int8_t parity = 1;
  std::vector<float> host(n * n, 0.0f);
  const std::uint64_t bw = std::min(b, n);
  std::vector<float> col_panel;
  std::vector<float> row_panel;
  std::vector<float> moved_rows;  // the row panel before moves inside the block
  col_panel.reserve(n * bw);
  row_panel.reserve(n * bw);

  auto workspace = B::alloc_workspace(ctx, n * bw);
  if (!workspace) return fail(std::move(workspace.error()));
  Buffer& ws = *workspace;
  // The rows a panel's interchanges move (at most 2 kb of n - kb columns), made when
  // the first panel moves any.
  std::optional<Buffer> scratch;

  for (std::uint64_t k0 = 0; k0 < n; k0 += bw) {
    const std::uint64_t rem = n - k0;
    const std::uint64_t kb = std::min(bw, rem);
    const std::uint64_t m2 = rem - kb;

    if (auto r = B::read_region(ctx, matrix, MatrixRegion{n, k0, k0, rem, kb}, ws, col_panel); !r)
      return fail(std::move(r.error()));
    DRAVENT_INVARIANT(col_panel.size() == rem * kb);
    auto moves = lu_panel_pivot(std::span<float>(col_panel), k0, kb, m2, std::span<std::uint64_t>(perm), parity);
    if (!moves) return fail(std::move(moves.error()));

    // The interchanges move whole rows, the earlier panels' multipliers and the
    // trailing columns with them; the block columns are rewritten from the column panel
    // below. Moves that stay inside the block are applied to the row panel once it is
    // read; any other panel's moves run on the device as one gather, before the read.
    const std::uint64_t block_end = k0 + kb;
    const bool in_block = std::all_of(moves->dest.begin(), moves->dest.end(),
                                      [&](std::uint64_t r) { return r < block_end; });
    if (!in_block) {
      if (!scratch) {
        auto made = B::alloc_workspace(ctx, 2 * bw * n);
        if (!made) return fail(std::move(made.error()));
        scratch = std::move(*made);
      }
      const RowPermutation permutation{n, k0, kb, moves->dest, moves->source};
      if (auto r = B::permute_rows(ctx, matrix, permutation, *scratch); !r) return fail(std::move(r.error()));
    }
    if (auto r = B::read_region(ctx, matrix, MatrixRegion{n, k0, 0, kb, n}, ws, row_panel); !r)
      return fail(std::move(r.error()));
    DRAVENT_INVARIANT(row_panel.size() == kb * n);
    if (in_block && !moves->dest.empty()) {
      moved_rows.assign(row_panel.begin(), row_panel.end());
      for (std::size_t j = 0; j < moves->dest.size(); ++j)
        std::copy_n(moved_rows.begin() + static_cast<std::ptrdiff_t>((moves->source[j] - k0) * n), n,
                    row_panel.begin() + static_cast<std::ptrdiff_t>((moves->dest[j] - k0) * n));
    }
    if (auto r = lu_panel_finish(std::span<const float>(col_panel), std::span<float>(row_panel), k0, kb, n, perm); !r)
      return fail(std::move(r.error()));

    std::copy(row_panel.begin(), row_panel.end(), host.begin() + static_cast<std::ptrdiff_t>(k0 * n));

    if (m2 > 0) {
      // The top kb x kb of the column panel is already in the row panel.
      const auto l21 = std::span<const float>(col_panel).subspan(kb * kb);
      if (auto r = B::write_region(ctx, matrix, MatrixRegion{n, k0 + kb, k0, m2, kb}, ws, l21); !r)
        return fail(std::move(r.error()));
    }
    if (auto r = B::write_region(ctx, matrix, MatrixRegion{n, k0, 0, kb, n}, ws, row_panel); !r)
      return fail(std::move(r.error()));
    if (m2 > 0) {
      GemmArgs<Buffer> g;
      g.a = {&matrix, (k0 + kb) * n + k0, n};
      g.b = {&matrix, k0 * n + k0 + kb, n};
      g.c = {&matrix, (k0 + kb) * n + k0 + kb, n};
      g.m = m2;
      g.k = kb;
      g.n = m2;
      if (auto r = B::gemm_update(ctx, g); !r) return fail(std::move(r.error()));
    }
  }
  return BlockedLu<Buffer>{std::move(perm), std::move(matrix), std::move(host), parity};
}

}  // namespace dravent_core::domain::decomposition::blocked
