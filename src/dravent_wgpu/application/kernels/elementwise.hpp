#pragma once
// WGSL templates and pipeline getters of the element-wise kernels: unary, binary,
// array–scalar and the strided unary copy, plus the eight-dimension `Meta` uniform and
// the strided index prelude that the map-reduction kernel shares.
//
// Every one-dimensional kernel here takes its linear workgroup index from the 2-D
// dispatch fold (workgroup_id.y * num_workgroups.x + workgroup_id.x), so element
// counts beyond 65,535 workgroups still reach every element.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravent_wgpu/application/pipeline.hpp"

namespace dravent_wgpu::application::kernels {

// The closed set of unary functions, each with its WGSL expression in `x` and its
// own pipeline key.
enum class UnaryFunction : std::uint8_t { Log, Abs, Cos, Exp, Neg, Sin, Sqrt, Recip };
std::string_view unary_expression(UnaryFunction fn);  // "log(x)", ..., "1.0 / x"
Identity128 unary_kernel_id(UnaryFunction fn);
// Which side of the operator the scalar stands on: a <op> s, or s <op> a (only
// division and power have a form with the scalar on the left; the others commute or
// are derived).
enum class ScalarSide : std::uint8_t { Right, Left };
Identity128 scalar_operator_kernel_id(BinaryOperator op, ScalarSide side = ScalarSide::Right);

// The eight-dimension layout uniform (144 bytes, no padding). Dimension d sits at
// byte 4·d of each 32-byte array; dimension 7 varies fastest.
struct Meta {
  std::array<std::uint32_t, 8> shape{};
  std::array<std::int32_t, 8> a_strides{};
  std::array<std::int32_t, 8> b_strides{};
  std::array<std::int32_t, 8> out_strides{};
  std::array<std::uint32_t, 4> offsets{};  // a offset, b offset, out offset, element count
};
static_assert(sizeof(Meta) == 144);
inline constexpr std::size_t kMetaBytes = 144;
std::array<std::byte, kMetaBytes> meta_bytes(const Meta& meta);

// The WGSL declaration of `Meta`, and the prelude that turns the flat index `i` into
// the signed element offsets `a_off`, `b_off` and `o_off` (reads `lmeta`).
extern const std::string_view kMetaDeclaration;
extern const std::string_view kStridedPrelude;

// Formatted kernel texts (also what the getters compile on first use). Keys, labels
// and canaries name the operation by its text ("log(x)", "pow(lhs, rhs)"); the kernel
// body of log and pow calls a helper that gives the IEEE results the built-ins leave
// open (subnormal logarithms; powers of zero, negative, infinite and NaN operands).
std::string unary_wgsl(UnaryFunction fn, std::uint32_t workgroup_size);
std::string binary_wgsl(BinaryOperator op, std::uint32_t workgroup_size);
std::string scalar_wgsl(BinaryOperator op, std::uint32_t workgroup_size, ScalarSide side = ScalarSide::Right);
std::string strided_unary_wgsl(std::uint32_t workgroup_size);

inline constexpr std::string_view kUnaryLabel = "dravent-unary";
inline constexpr std::string_view kElementwiseLabel = "dravent-elementwise";
inline constexpr std::string_view kScalarLabel = "dravent-scalar";
inline constexpr std::string_view kStridedUnaryLabel = "dravent-strided-unary";

// Infallible getters; the key is {kernel identity, f32, workgroup size}.
SharedPipeline unary_pipeline(const WebgpuDeviceContext& ctx, UnaryFunction fn, std::uint32_t workgroup_size);
SharedPipeline log_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline abs_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline cos_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline exp_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline neg_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline sin_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline sqrt_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline recip_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);

// One key per operator; the operator's text and identity always travel together.
SharedPipeline elementwise_pipeline(const WebgpuDeviceContext& ctx, BinaryOperator op, std::uint32_t workgroup_size);

SharedPipeline scalar_pipeline(const WebgpuDeviceContext& ctx, BinaryOperator op, std::uint32_t workgroup_size,
                               ScalarSide side = ScalarSide::Right);
SharedPipeline scalar_add_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline scalar_sub_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline scalar_mul_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline scalar_div_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline scalar_pow_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);

SharedPipeline strided_unary_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);

}  // namespace dravent_wgpu::application::kernels
