#pragma once
// The backend interface of the blocked LU, Cholesky and QR drivers. A backend is a
// type with associated types and static operations; the drivers are templates over
// it, so each backend gets its own compiled copy and no call is virtual.
//
//   struct MyBackend {
//     using Context = ...;        // passed by reference as `Context&` (may be a const type)
//     using Buffer = ...;         // a device f32 buffer, released by destruction, movable
//     static constexpr bool qr_host_finish = ...;  // finish the last two QR panels on the host
//
//     static AccelResult<Buffer> alloc_workspace(Context&, std::uint64_t count);
//     static AccelResult<void> read_region(Context&, const Buffer& matrix, const MatrixRegion&,
//                                          Buffer& workspace, std::vector<float>& host);
//     static AccelResult<void> write_region(Context&, Buffer& matrix, const MatrixRegion&,
//                                           Buffer& workspace, std::span<const float> values);
//     static AccelResult<void> gemm_update(Context&, const GemmArgs<Buffer>&);
//     static AccelResult<void> syrk_update(Context&, Buffer& matrix, const SyrkArgs&);
//     static AccelResult<void> upload_reflectors(Context&, Buffer& buffer, std::span<const float> values);
//     static AccelResult<void> permute_rows(Context&, Buffer& matrix, const RowPermutation&, Buffer& scratch);
//   };
//
// What the drivers rely on:
// - every operation of one run goes to one device in call order; `read_region` returns
//   only once the region is on the host, so it sees every earlier write and update;
// - `read_region` replaces the vector's contents with exactly rows x cols compact
//   row-major values (an empty region leaves it empty);
// - `write_region` is given exactly rows x cols values (an empty region writes nothing);
// - `gemm_update` does c <- c - a.b, nothing when m, k or n is 0, for any inner
//   dimension k (long ones summed in blocks); the LU passes one matrix for all three
//   views;
// - `syrk_update` does C(r, c) -= sum_t P(r, t) P(c, t) for c <= r only;
// - `upload_reflectors` copies the values to the start of the buffer (the QR driver's
//   staged panel operands), ordered after every earlier operation of the run;
// - `permute_rows` moves whole rows (outside the kept columns) as one gather through
//   `scratch`, every destination taking its source's values from before the call.
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/error.hpp"

namespace dravent_core::domain::decomposition::blocked {

// A rectangular part of a dense row-major matrix: element (r, c) of the region is
// element (row_start + r) * stride + col_start + c of the matrix.
struct MatrixRegion {
  std::uint64_t stride = 0;  // columns of the whole matrix
  std::uint64_t row_start = 0;
  std::uint64_t col_start = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  bool empty() const { return rows == 0 || cols == 0; }
  bool operator==(const MatrixRegion&) const = default;
};

// One operand of the GEMM update: a buffer, the element offset of its first element,
// its row stride and its column stride. Element (r, c) is at offset + r * row_stride +
// c * col_stride: the drivers' row-major views keep col_stride 1, and a transposed
// view (row_stride 1, col_stride the row length) needs no copy.
template <class Buffer>
struct MatrixView {
  Buffer* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t row_stride = 0;
  std::uint64_t col_stride = 1;
};

// c <- c - a.b with a m x k, b k x n, c m x n.
template <class Buffer>
struct GemmArgs {
  MatrixView<const Buffer> a;
  MatrixView<const Buffer> b;
  MatrixView<Buffer> c;
  std::uint64_t m = 0;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
};

// C(r, c) -= sum_{t < panel_cols} P(r, t) * P(c, t) for 0 <= c <= r < dim, where
// C(r, c) = matrix[offset + r * stride + c], P(r, t) = matrix[panel_offset + r * panel_stride + t].
struct SyrkArgs {
  std::uint64_t dim = 0;
  std::uint64_t stride = 0;
  std::uint64_t offset = 0;
  std::uint64_t panel_cols = 0;
  std::uint64_t panel_offset = 0;
  std::uint64_t panel_stride = 0;
  bool operator==(const SyrkArgs&) const = default;
};

// Row moves applied to a dense row-major matrix in one go: row dest_rows[j] takes the
// values row source_rows[j] held before the call, in every column outside
// [keep_col, keep_col + keep_cols); rows not named are untouched. `source_rows` is a
// permutation of `dest_rows` (no row lost or doubled). The scratch buffer holds at
// least rows() x moved_cols() values: the moved rows are copied there first.
struct RowPermutation {
  std::uint64_t stride = 0;     // columns of the whole matrix
  std::uint64_t keep_col = 0;   // first column left in place
  std::uint64_t keep_cols = 0;  // columns left in place
  std::vector<std::uint64_t> dest_rows;
  std::vector<std::uint64_t> source_rows;
  std::uint64_t rows() const { return dest_rows.size(); }
  std::uint64_t moved_cols() const { return stride - keep_cols; }
  bool operator==(const RowPermutation&) const = default;
};

template <class B>
concept BlockedFactorBackend =
    requires(typename B::Context& ctx, typename B::Buffer& buf, const typename B::Buffer& cbuf,
             const MatrixRegion& region, std::vector<float>& host,
             std::span<const float> values, const GemmArgs<typename B::Buffer>& gemm, const SyrkArgs& syrk,
             std::uint64_t count, const RowPermutation& moves) {
      { B::qr_host_finish } -> std::convertible_to<bool>;
      { B::alloc_workspace(ctx, count) } -> std::same_as<AccelResult<typename B::Buffer>>;
      { B::read_region(ctx, cbuf, region, buf, host) } -> std::same_as<AccelResult<void>>;
      { B::write_region(ctx, buf, region, buf, values) } -> std::same_as<AccelResult<void>>;
      { B::gemm_update(ctx, gemm) } -> std::same_as<AccelResult<void>>;
      { B::syrk_update(ctx, buf, syrk) } -> std::same_as<AccelResult<void>>;
      { B::upload_reflectors(ctx, buf, values) } -> std::same_as<AccelResult<void>>;
      { B::permute_rows(ctx, buf, moves, buf) } -> std::same_as<AccelResult<void>>;
    } && std::movable<typename B::Buffer>;

}  // namespace dravent_core::domain::decomposition::blocked
