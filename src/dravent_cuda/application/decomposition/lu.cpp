/*
 * Factors a square device matrix, applies the blocked trailing update and separates a packed
 * factor into two matrices. cuda_lu validates the operand, copies it and gives the copy to the
 * blocked driver, which returns the factor both on the host and on the device. cuda_gemm_update
 * narrows and bounds its arguments before it picks one of two routes for the product.
 * cuda_split_packed_lu takes a packed n·n buffer such as the one cuda_lu leaves on the device.
 * Failures come back as error values, and each step runs only if the one before it succeeded.
 */
#include "dravent_cuda/application/decomposition/lu.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/lu.hpp"
#include "dravent_cuda/application/decomposition/backend.hpp"
#include "dravent_cuda/application/decomposition/kernels.hpp"
#include "dravent_cuda/application/decomposition/operand.hpp"
#include "dravent_cuda/application/linalg/split_product.hpp"
#include "dravent_cuda/infrastructure/pinned.hpp"
#include "nusk_ops/application/linalg/common.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;
namespace linalg = nusk_ops::application::linalg;
namespace split = dravent_cuda::application::linalg;

AccelResult<DeviceLuFactors> cuda_lu(const CudaDevice& device, const F32Buffer& operand,
                                     const nusk::Layout2& layout) {
  auto order = require_square_dense("LU", layout, operand.len);
  if (!order) return fail(std::move(order.error()));
  const std::uint64_t n = *order;
  if (n == 0) {
    auto empty = infrastructure::cuda_alloc_f32(device, 0);
    if (!empty) return fail(std::move(empty.error()));
    // The host factorisation runs even for a 0 × 0 matrix, because it supplies the LuFactors
    // record that the result must carry beside the empty device buffer.
    auto host = linalg::factor::lu_partial_pivot(empty_host_matrix());
    if (!host) return fail(Dispatch{fmt::format("LU decomposition failed: {0}", nusk::to_string(host.error()))});
    return DeviceLuFactors{std::move(*host), std::move(*empty), 0};
  }
  // The layout check above bounds n·n by the operand's storage.
  auto copy = infrastructure::clone_matrix_buffer(device, operand, n * n);
  if (!copy) return fail(std::move(copy.error()));
  // The driver takes over the copy, so the caller's operand keeps its values. Since n is at least
  // 1 here, the block width is never zero and never exceeds n: n = 40 gives 40, n = 200 gives 64.
  auto run = blocked::blocked_lu<CudaBlockedBackend>(device, std::move(*copy), n, std::min<std::uint64_t>(n, 64));
  if (!run) return fail(std::move(run.error()));
  linalg::factor::LuFactors factors{linalg::wrap_row_major(std::move(run->host), n, n, "valid square factor"),
                            std::move(run->perm), run->parity};
  return DeviceLuFactors{std::move(factors), std::move(run->matrix), n};
}

AccelResult<void> cuda_gemm_update(const CudaDevice& device, const blocked::GemmArgs<F32Buffer>& args) {
  // An empty product leaves C as it is. Returning here also protects block_end below, where rows -
  // 1 or cols - 1 would wrap for a zero extent.
  if (args.m == 0 || args.k == 0 || args.n == 0) return {};
  DRAVENT_INVARIANT(args.a.buffer != nullptr && args.b.buffer != nullptr && args.c.buffer != nullptr);
  // The order matters twice: the first value that does not fit decides the error, and GemmMeta is
  // filled below by position from the narrowed array.
  const std::pair<std::uint64_t, std::string_view> fields[] = {
      {args.m, "GEMM m"},
      {args.n, "GEMM n"},
      {args.k, "GEMM k"},
      {args.c.row_stride, "GEMM C stride"},
      {args.a.row_stride, "GEMM A stride"},
      {args.b.row_stride, "GEMM B stride"},
      {args.c.offset, "GEMM C offset"},
      {args.a.offset, "GEMM A offset"},
      {args.b.offset, "GEMM B offset"},
      {args.c.col_stride, "GEMM C col stride"},
      {args.a.col_stride, "GEMM A col stride"},
      {args.b.col_stride, "GEMM B col stride"},
  };
  auto narrowed = check_u32_arguments(fields);
  if (!narrowed) return fail(std::move(narrowed.error()));
  // The kernel forms every index in unsigned 32-bit arithmetic.
  if (auto r = require_u32_block(block_end(args.c.offset, args.m, args.c.row_stride, args.n, args.c.col_stride),
                                 args.c.buffer->len, "GEMM C last index");
      !r)
    return r;
  // A is m × k. With offset 12800, row stride 200, column stride 1, m = 136 and k = 64, the end is
  // 12800 + 135·200 + 63 + 1 = 39864, which fits a 200 × 200 buffer of 40000 elements.
  if (auto r = require_u32_block(block_end(args.a.offset, args.m, args.a.row_stride, args.k, args.a.col_stride),
                                 args.a.buffer->len, "GEMM A last index");
      !r)
    return r;
  // B is k × n, so k counts its rows here, while for A it counted the columns.
  if (auto r = require_u32_block(block_end(args.b.offset, args.k, args.b.row_stride, args.n, args.b.col_stride),
                                 args.b.buffer->len, "GEMM B last index");
      !r)
    return r;

  // A thin update over a long k (the reflector products of a tall, narrow QR) sums
  // its 256-term blocks in parallel, fused and folded as the kernel does.
  const auto operand = [](const auto& view) {
    // The signed casts lose nothing, as every offset and stride has already been shown to fit 32
    // unsigned bits.
    return split::SplitOperand{static_cast<std::int64_t>(view.offset),
                                {static_cast<std::int64_t>(view.row_stride), static_cast<std::int64_t>(view.col_stride)},
                                0};
  };
  const split::SplitProduct product{.m = args.m,
                                    .n = args.n,
                                    .k = args.k,
                                    .a = operand(args.a),
                                    .b = operand(args.b),
                                    .c = operand(args.c),
                                    .subtract = true,
                                    .slices = false,
                                    .fused = true};
  // Both routes come after the range and buffer checks, so the split product is held to the same
  // limits as the kernel. Taking it returns before the GEMM kernel is fetched.
  if (split::split_product_pays(device, product))
    return split::cuda_split_product(device, args.a.buffer->ptr, args.b.buffer->ptr, args.c.buffer->ptr, product);

  // The key carries no sizes: one compiled kernel serves all shapes, which reach it through the
  // meta record.
  auto kernel = get_or_compile_gemm_kernel(device, KernelKey::fixed(KernelKind::Gemm), "gemm_kernel");
  if (!kernel) return fail(std::move(kernel.error()));
  const auto& v = *narrowed;
  // Within strides, offsets and col_strides the operands stand in the order C, A, B, whereas the
  // buffer pointers in the launch go A, B, C. Mixing the two orders would index a buffer with
  // another operand's strides.
  const GemmMeta meta{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}, {v[9], v[10], v[11]}};
  // Only m and n shape the grid, since each thread sums over the whole of k for its own elements
  // of C.
  return launch(device, **kernel, folded_tile_config(args.m, args.n), args.a.buffer->ptr, args.b.buffer->ptr,
                args.c.buffer->ptr, meta);
}

AccelResult<PackedLuSplit> cuda_split_packed_lu(const CudaDevice& device, const F32Buffer& packed, std::uint64_t n) {
  std::uint64_t total = 0;
  // An unchecked product could wrap: n = 2^32 would give a total of 0 and then match an empty
  // buffer.
  if (__builtin_mul_overflow(n, n, &total))
    return fail(InvalidConfiguration{fmt::format("packed LU dimension {0} overflows an element count", n)});
  if (total != packed.len) return fail(LengthMismatch{total, packed.len});
  if (!belongs_to(packed, device))
    return fail(InvalidConfiguration{"packed LU buffer must belong to the dispatch device"});
  if (n == 0) {
    auto lower = infrastructure::cuda_alloc_f32(device, 0);
    if (!lower) return fail(std::move(lower.error()));
    auto upper = infrastructure::cuda_alloc_f32(device, 0);
    if (!upper) return fail(std::move(upper.error()));
    return PackedLuSplit{std::move(*lower), std::move(*upper)};
  }
  // The grid and the kernel are settled before the outputs are allocated, so a failure in either
  // costs no device memory.
  auto blocks = infrastructure::grid_size(total, kBlockWidth);
  if (!blocks) return fail(std::move(blocks.error()));
  auto kernel =
      get_or_compile_split_packed_lu_kernel(device, KernelKey::fixed(KernelKind::SplitPackedLu), "split_packed_lu_kernel");
  if (!kernel) return fail(std::move(kernel.error()));
  // The kernel writes each of the n·n elements in both outputs, zeros included, so their initial
  // contents do not matter. For n = 3, index 3 is row 1, column 0 and goes to L, with a zero in U;
  // index 5 is row 1, column 2 and goes to U, with a zero in L.
  auto lower = infrastructure::cuda_alloc_f32(device, total);
  if (!lower) return fail(std::move(lower.error()));
  auto upper = infrastructure::cuda_alloc_f32(device, total);
  if (!upper) return fail(std::move(upper.error()));
  // The casts match the kernel's two unsigned long long parameters. Threads of the last block
  // whose index reaches total return without touching a buffer.
  if (auto r = launch(device, **kernel, linear_config(*blocks, kBlockWidth), packed.ptr, lower->ptr, upper->ptr,
                      static_cast<unsigned long long>(n), static_cast<unsigned long long>(total));
      !r)
    return fail(std::move(r.error()));
  return PackedLuSplit{std::move(*lower), std::move(*upper)};
}

}  // namespace dravent_cuda::application::decomposition
