/*
 * Carries out the device operations of a blocked factorisation on plain vectors, so that a test
 * can check results, call order and error paths without an accelerator. The context is passed to
 * the operations and holds the log and the failure index, while buffers keep a share of its
 * tracker. An operation builds its log entry and passes it to enter before it touches a buffer, so
 * an injected failure is logged but leaves the data unchanged. Argument checks and the arithmetic
 * follow after that.
 */
#pragma once
// A BlockedFactorBackend over host memory for the driver tests: regions move through
// the workspace as a device backend stages them, the updates are plain loops, every
// call is logged, any one call can be made to fail, and live buffers are counted.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/backend.hpp"

namespace dravent_core::domain::decomposition::blocked::testing {

struct HostContext {
  // The integer's value is not used; the reference count is the counter, since buffers made here
  // hold a copy of this pointer.
  std::shared_ptr<int> tracker = std::make_shared<int>(0);
  std::vector<std::string> log;
  // Zero-based position in the log: 2 fails the third logged call. Left empty, no failure is
  // injected.
  std::optional<std::size_t> fail_at;  // index of the call that fails

  // Subtracts the context's own reference: with two buffers alive the count is 3 and the answer 2.
  // A copy of the context would share the tracker and be counted as well.
  long live_buffers() const { return tracker.use_count() - 1; }

  // Logs the call and answers whether it is the one to fail.
  bool enter(std::string entry) {
    log.push_back(std::move(entry));
    // The entry is already pushed, so size() - 1 is the index of this call. Later calls have
    // higher indices, so a retry after the failure succeeds.
    return fail_at && *fail_at == log.size() - 1;
  }
};

inline AcceleratorError injected(const std::string& entry) { return Transfer{"injected failure at " + entry}; }

// Copying a buffer copies the token and raises the live count; moving it hands the token over and
// leaves the count as it was.
struct HostBuffer {
  std::vector<float> data;
  std::shared_ptr<int> token;
};

// Doubled braces print as literal ones, so stride 8, start (2, 0) and size 3 x 4 give {8,2,0,3,4}.
inline std::string region_text(const MatrixRegion& r) {
  return fmt::format("{{{},{},{},{},{}}}", r.stride, r.row_start, r.col_start, r.rows, r.cols);
}

template <bool HostFinish>
struct HostBackendT {
  using Context = HostContext;
  using Buffer = HostBuffer;
  static constexpr bool qr_host_finish = HostFinish;

  // Bypasses enter, so building test input neither shows in the log nor shifts the index used by
  // fail_at.
  static HostBuffer make_matrix(Context& ctx, std::vector<float> values) { return {std::move(values), ctx.tracker}; }

  static AccelResult<Buffer> alloc_workspace(Context& ctx, std::uint64_t count) {
    const std::string e = fmt::format("alloc_workspace {}", count);
    // Uses the Allocation variant where the other operations inject Transfer, so a test can tell
    // the two apart.
    if (ctx.enter(e)) return fail(Allocation{"injected failure at " + e});
    return Buffer{std::vector<float>(count, 0.0f), ctx.tracker};
  }

  static AccelResult<void> read_region(Context& ctx, const Buffer& m, const MatrixRegion& r, Buffer& ws,
                                       std::vector<float>& host) {
    const std::string e = "read " + region_text(r);
    if (ctx.enter(e)) return fail(injected(e));
    // Clearing host keeps values of an earlier read from surviving. The return comes before the
    // capacity check, so an empty region needs no workspace.
    if (r.empty()) {
      host.clear();
      return {};
    }
    check_region(m, r);
    const std::uint64_t count = r.rows * r.cols;
    if (ws.data.size() < count)
      return fail(Transfer{fmt::format("reusable temp buffer has insufficient capacity: {0}, expected at least {1}",
                                       ws.data.size(), count)});
    // Packs the region tightly at the front of the workspace. With stride 5, start (1, 2) and 3
    // columns, element (1, 0) moves from index 2 * 5 + 2 = 12 to index 3.
    for (std::uint64_t i = 0; i < r.rows; ++i)
      for (std::uint64_t j = 0; j < r.cols; ++j)
        ws.data[i * r.cols + j] = m.data[(r.row_start + i) * r.stride + r.col_start + j];
    // The workspace is reused and may be larger than the region, so only the first count values
    // are taken.
    host.assign(ws.data.begin(), ws.data.begin() + static_cast<std::ptrdiff_t>(count));
    return {};
  }

  static AccelResult<void> write_region(Context& ctx, Buffer& m, const MatrixRegion& r, Buffer& ws,
                                        std::span<const float> values) {
    const std::string e = "write " + region_text(r);
    if (ctx.enter(e)) return fail(injected(e));
    if (r.empty()) return {};
    const std::uint64_t count = r.rows * r.cols;
    // The value count must match the region exactly, and this is reported before a workspace that
    // is too small.
    if (values.size() != count) return fail(LengthMismatch{values.size(), count});
    if (ws.data.size() < count)
      return fail(Transfer{fmt::format("reusable temp_compact_buf has insufficient capacity: {0}, expected at least {1}",
                                       ws.data.size(), count)});
    check_region(m, r);
    std::copy(values.begin(), values.end(), ws.data.begin());
    for (std::uint64_t i = 0; i < r.rows; ++i)
      for (std::uint64_t j = 0; j < r.cols; ++j)
        m.data[(r.row_start + i) * r.stride + r.col_start + j] = ws.data[i * r.cols + j];
    return {};
  }

  // Computes C = C - A * B in place. The three operands may lie in one buffer, but C must not
  // overlap A or B, because its entries are written while later ones still read A and B.
  static AccelResult<void> gemm_update(Context& ctx, const GemmArgs<Buffer>& g) {
    const std::string e = fmt::format("gemm m={} k={} n={} a={}/{} b={}/{} c={}/{}", g.m, g.k, g.n, g.a.offset,
                                      g.a.row_stride, g.b.offset, g.b.row_stride, g.c.offset, g.c.row_stride);
    if (ctx.enter(e)) return fail(injected(e));
    // Must precede the bounds checks: the sizes are unsigned, so m - 1 or k - 1 would wrap around
    // at zero.
    if (g.m == 0 || g.k == 0 || g.n == 0) return {};
    const auto& a = g.a.buffer->data;
    const auto& b = g.b.buffer->data;
    auto& c = g.c.buffer->data;
    // The bound is the end of the last row, which need not fill its stride: offset 10, m = 3,
    // stride 5 and k = 2 need 10 + 10 + 2 = 22 elements.
    DRAVENT_INVARIANT(g.a.offset + (g.m - 1) * g.a.row_stride + g.k <= a.size());
    DRAVENT_INVARIANT(g.b.offset + (g.k - 1) * g.b.row_stride + g.n <= b.size());
    DRAVENT_INVARIANT(g.c.offset + (g.m - 1) * g.c.row_stride + g.n <= c.size());
    for (std::uint64_t i = 0; i < g.m; ++i)
      for (std::uint64_t j = 0; j < g.n; ++j) {
        float sum = 0.0f;
        for (std::uint64_t t = 0; t < g.k; ++t)
          sum += a[g.a.offset + i * g.a.row_stride + t] * b[g.b.offset + t * g.b.row_stride + j];
        float& out = c[g.c.offset + i * g.c.row_stride + j];
        out = out - sum;
      }
    return {};
  }

  // Subtracts the panel times its own transpose from the lower triangle only; entries above the
  // diagonal keep their old values. Panel and target share the buffer m.
  static AccelResult<void> syrk_update(Context& ctx, Buffer& m, const SyrkArgs& s) {
    const std::string e = fmt::format("syrk dim={} stride={} offset={} panel_cols={} panel_offset={} panel_stride={}",
                                      s.dim, s.stride, s.offset, s.panel_cols, s.panel_offset, s.panel_stride);
    if (ctx.enter(e)) return fail(injected(e));
    auto& d = m.data;
    // The largest index written is the last diagonal entry: offset 5, dim 3 and stride 4 give 5 +
    // 2 * 5 = 15. The dim == 0 test stops dim - 1 from wrapping.
    DRAVENT_INVARIANT(s.dim == 0 || s.offset + (s.dim - 1) * (s.stride + 1) < d.size());
    for (std::uint64_t r = 0; r < s.dim; ++r)
      for (std::uint64_t c = 0; c <= r; ++c) {
        float sum = 0.0f;
        for (std::uint64_t t = 0; t < s.panel_cols; ++t)
          sum += d[s.panel_offset + r * s.panel_stride + t] * d[s.panel_offset + c * s.panel_stride + t];
        float& out = d[s.offset + r * s.stride + c];
        out = out - sum;
      }
    return {};
  }

  static AccelResult<void> upload_reflectors(Context& ctx, Buffer& buf, std::span<const float> values) {
    const std::string e = fmt::format("upload_reflectors {}", values.size());
    if (ctx.enter(e)) return fail(injected(e));
    // Fewer values than the buffer holds are accepted, and the tail then keeps its old contents.
    if (values.size() > buf.data.size()) return fail(LengthMismatch{values.size(), buf.data.size()});
    std::copy(values.begin(), values.end(), buf.data.begin());
    return {};
  }

  // Copies the moved rows into the scratch, then out to their destinations, as the
  // device backends do; logs "permute_rows {stride,keep_col,keep_cols} dest<-source ...".
  static AccelResult<void> permute_rows(Context& ctx, Buffer& m, const RowPermutation& p, Buffer& scratch) {
    std::string e = fmt::format("permute_rows {{{},{},{}}}", p.stride, p.keep_col, p.keep_cols);
    for (std::uint64_t j = 0; j < p.rows(); ++j) e += fmt::format(" {}<-{}", p.dest_rows[j], p.source_rows[j]);
    if (ctx.enter(e)) return fail(injected(e));
    DRAVENT_INVARIANT(p.source_rows.size() == p.rows() && p.keep_col + p.keep_cols <= p.stride);
    const std::uint64_t w = p.moved_cols();
    if (scratch.data.size() < p.rows() * w)
      return fail(Transfer{fmt::format("row permutation scratch holds {0}, needs {1}", scratch.data.size(),
                                       p.rows() * w)});
    // Maps a packed column to its matrix column by jumping over the kept range: with keep_col 2
    // and keep_cols 3, columns 0, 1, 2 become 0, 1, 5.
    auto column = [&](std::uint64_t c) { return c < p.keep_col ? c : c + p.keep_cols; };
    // The source rows are gathered before any destination is written. For the swap 0<-1 1<-0,
    // copying directly would overwrite row 0 before row 1 had read it.
    for (std::uint64_t j = 0; j < p.rows(); ++j)
      for (std::uint64_t c = 0; c < w; ++c) scratch.data[j * w + c] = m.data[p.source_rows[j] * p.stride + column(c)];
    for (std::uint64_t j = 0; j < p.rows(); ++j)
      for (std::uint64_t c = 0; c < w; ++c) m.data[p.dest_rows[j] * p.stride + column(c)] = scratch.data[j * w + c];
    return {};
  }

 private:
  // Asks for storage of whole rows, even where the region ends before the last row does.
  static void check_region(const Buffer& m, const MatrixRegion& r) {
    DRAVENT_INVARIANT(r.col_start + r.cols <= r.stride);
    DRAVENT_INVARIANT((r.row_start + r.rows) * r.stride <= m.data.size());
  }
};

using HostBackend = HostBackendT<false>;       // updates every trailing part on the device (CUDA-like)
using HostFinishBackend = HostBackendT<true>;  // finishes the last two QR panels on the host (WebGPU-like)

// Checks both variants against the concept here, so a signature that drifts from it fails where
// this header is compiled.
static_assert(BlockedFactorBackend<HostBackend> && BlockedFactorBackend<HostFinishBackend>);

}  // namespace dravent_core::domain::decomposition::blocked::testing
