/*
 * Raises a square strided f32 matrix to an unsigned power on the device. The input is first copied
 * into a dense row-major buffer, so the products all run between n × n buffers sharing one layout.
 * cuda_matmul refuses an output that aliases an input, so each product goes into a scratch buffer
 * that is then swapped with the one it replaces.
 */
#include "dravent_cuda/application/linalg/matpow.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "dravent_cuda/application/strided.hpp"

namespace dravent_cuda::application::linalg {

using namespace dravent_core::domain;

// Threads past the matrix edge write nothing, so rows need not be a multiple of the block side.
// The index is formed in size_t because it leaves 32 bits once rows passes 65,536.
constexpr std::string_view kMatrixIdentityKernelTemplate = R"(
extern "C" __global__ void matrix_identity_kernel({0}* out, unsigned int rows, {0} zero, {0} one) {
  unsigned int column = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int row = blockIdx.y * blockDim.y + threadIdx.y;
  if (row < rows && column < rows) {
    size_t index = (size_t)row * (size_t)rows + (size_t)column;
    out[index] = row == column ? one : zero;
  }
}
)";

AccelResult<void> cuda_fill_identity(const CudaDevice& device, const F32Buffer& out, std::uint64_t n) {
  if (n == 0) return {};
  auto kernel = fetch_kernel(device, KernelKey::matrix_identity(), "matrix_identity_kernel",
                             kMatrixIdentityKernelTemplate, {"float"});
  if (!kernel) return fail(std::move(kernel.error()));
  if (n > 0xffffffffull) return fail(Dispatch{"matpow row count exceeds u32 range"});
  return launch(device, **kernel, tile_config(n, n), out.ptr, static_cast<std::uint32_t>(n), 0.0f, 1.0f);
}

AccelResult<F32Buffer> cuda_matpow(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                   std::uint32_t exponent) {
  const auto [r, c] = layout.shape;
  if (r != c)
    return fail(Dispatch{fmt::format("matpow requires a square matrix, got shape {0}",
                                     base::format_list(std::span<const std::uint64_t>(layout.shape)))});
  // Checked for exponent 0 too, although that path never reads the input.
  if (auto ok = nusk::check_layout_in_storage(layout, input.len); !ok) return fail(layout_rejected_error(ok.error()));
  const std::uint64_t n = r;
  auto dense = c_contiguous2(n, n);
  if (!dense) return fail(std::move(dense.error()));
  auto count = element_count(n, n);
  if (!count) return fail(std::move(count.error()));

  auto result = infrastructure::cuda_alloc_f32(device, *count);
  if (!result) return result;
  if (exponent == 0) {
    if (auto ok = cuda_fill_identity(device, *result, n); !ok) return fail(std::move(ok.error()));
    return result;
  }

  auto base_power = infrastructure::cuda_alloc_f32(device, *count);
  if (!base_power) return fail(std::move(base_power.error()));
  if (auto ok = cuda_strided_copy(device, input, layout, *base_power, *dense, kBlockWidth); !ok)
    return fail(std::move(ok.error()));
  auto scratch1 = infrastructure::cuda_alloc_f32(device, *count);
  if (!scratch1) return fail(std::move(scratch1.error()));
  auto scratch2 = infrastructure::cuda_alloc_f32(device, *count);
  if (!scratch2) return fail(std::move(scratch2.error()));

  // The result starts as the power of the lowest set bit itself, not as I times it:
  // A^1 is then A bit for bit, and no 0 · inf is formed that the power does not hold.
  F32Buffer& acc = *result;
  F32Buffer& b = *base_power;
  std::uint32_t e = exponent;
  // Ends because exponent 0 has returned above, so some bit is set. Exponent 12 (binary 1100) is
  // squared twice, leaving A^4 in b and e = 3.
  for (; (e & 1u) == 0; e >>= 1) {
    if (auto ok = cuda_matmul(device, b, *dense, b, *dense, *scratch2, *dense); !ok)
      return fail(std::move(ok.error()));
    std::swap(b, *scratch2);
  }
  // After this swap b is the buffer allocated for the result and holds no power yet, which is why
  // the first squaring below reads acc through the pointer.
  std::swap(acc, b);
  const F32Buffer* power = &acc;  // where the running power lives until it is squared
  // The shift drops the bit acc already covers. For exponent 12, e goes from 3 to 1, one squaring
  // puts A^8 in b, and the set bit makes acc = A^4 · A^8 = A^12.
  for (e >>= 1; e != 0; e >>= 1) {
    if (auto ok = cuda_matmul(device, *power, *dense, *power, *dense, *scratch2, *dense); !ok)
      return fail(std::move(ok.error()));
    std::swap(b, *scratch2);
    power = &b;
    if (e & 1u) {
      if (auto ok = cuda_matmul(device, acc, *dense, b, *dense, *scratch1, *dense); !ok)
        return fail(std::move(ok.error()));
      std::swap(acc, *scratch1);
    }
  }
  scratch2->reset();
  scratch1->reset();
  base_power->reset();
  return result;
}

}  // namespace dravent_cuda::application::linalg
