#pragma once
// Element-wise arithmetic on dense f32 device buffers: eight functions of one operand,
// five operators with an f32 scalar on the right, and the same five operators between
// two buffers. Element i of the output comes from element i of each input; shapes play
// no part. Each call launches one thread per element on the default stream and
// returns without waiting.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application {

// The kernel templates: hole {0} is the element type, {1} the operator text in `x`
// (unary) or in `lhs` and `rhs` (scalar, binary). The scalar is `rhs`, except in the
// scalar-on-the-left kernel, where it is `lhs`.
extern const std::string_view kUnaryKernelTemplate;
extern const std::string_view kScalarKernelTemplate;
extern const std::string_view kScalarLeftKernelTemplate;
extern const std::string_view kBinaryKernelTemplate;

// An operator: the kernel identity of its cache key and the text spliced into the
// kernel. The scalar and the binary form of an operator share its identity.
struct ElementwiseOperator {
  Identity128 id;
  std::string_view text;
};
inline constexpr ElementwiseOperator kAddOperator{infrastructure::kernel_ids::kAdd, "lhs + rhs"};
inline constexpr ElementwiseOperator kSubOperator{infrastructure::kernel_ids::kSub, "lhs - rhs"};
inline constexpr ElementwiseOperator kMulOperator{infrastructure::kernel_ids::kMul, "lhs * rhs"};
inline constexpr ElementwiseOperator kDivOperator{infrastructure::kernel_ids::kDiv, "lhs / rhs"};
// C99 powf, except that x ** 1, x ** 2, x ** -1 and x ** 0.5 are x, x·x, 1/x and the square
// root, bit for bit what those operations give here, where C99 agrees: (±0) ** 0.5 is +0 and
// (-inf) ** 0.5 is +inf.
inline constexpr ElementwiseOperator kPowOperator{infrastructure::kernel_ids::kPow, R"([](float x, float y) -> float {
    if (y == 1.0f) return x;
    if (y == 2.0f) return x * x;
    if (y == -1.0f) return 1.0f / x;
    if (y == 0.5f) return x == 0.0f || (isinf(x) && x < 0.0f) ? fabsf(x) : sqrtf(x);
    return powf(x, y);
  }(lhs, rhs))"};

// A new buffer of the input's length. "1.0 / x" divides in double precision before
// rounding to f32; "-x" of 0.0 is -0.0.
AccelResult<F32Buffer> cuda_unary_log(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_abs(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_cos(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_exp(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_neg(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_sin(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_sqrt(const CudaDevice& device, const F32Buffer& input);
AccelResult<F32Buffer> cuda_unary_recip(const CudaDevice& device, const F32Buffer& input);

// sqrt of every input element into the caller's output, `block` threads per block.
// LengthMismatch{out, input}; "output buffer must not alias unary input".
AccelResult<void> cuda_unary_sqrt_into(const CudaDevice& device, const F32Buffer& input, const F32Buffer& out,
                                       std::uint32_t block);

// A new buffer holding input <op> scalar.
AccelResult<F32Buffer> cuda_scalar_add(const CudaDevice& device, const F32Buffer& input, float scalar);
AccelResult<F32Buffer> cuda_scalar_div(const CudaDevice& device, const F32Buffer& input, float scalar);
AccelResult<F32Buffer> cuda_scalar_mul(const CudaDevice& device, const F32Buffer& input, float scalar);
AccelResult<F32Buffer> cuda_scalar_pow(const CudaDevice& device, const F32Buffer& input, float scalar);
AccelResult<F32Buffer> cuda_scalar_sub(const CudaDevice& device, const F32Buffer& input, float scalar);

// A new buffer holding scalar <op> input: s / a and s ** a through the operator text
// of a / b and a ** b, the scalar standing in for every left element.
AccelResult<F32Buffer> cuda_scalar_left_div(const CudaDevice& device, const F32Buffer& input, float scalar);
AccelResult<F32Buffer> cuda_scalar_left_pow(const CudaDevice& device, const F32Buffer& input, float scalar);

// A new buffer of lhs's length holding lhs <op> rhs; LengthMismatch{lhs, rhs} before
// anything is allocated.
AccelResult<F32Buffer> cuda_binary_add(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs);
AccelResult<F32Buffer> cuda_binary_div(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs);
AccelResult<F32Buffer> cuda_binary_mul(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs);
AccelResult<F32Buffer> cuda_binary_pow(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs);
AccelResult<F32Buffer> cuda_binary_sub(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs);

// lhs <op> rhs into the caller's output: LengthMismatch{lhs, rhs}, then
// LengthMismatch{out, lhs}; "output buffer must not alias binary left input", then
// "... binary right input".
AccelResult<void> cuda_binary_into(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs,
                                   const F32Buffer& out, Identity128 op_id, std::string_view op_text);

}  // namespace dravent_cuda::application
