#include "dravent_wgpu/application/operations/elementwise.hpp"

#include <array>
#include <bit>

#include "dravent_wgpu/application/canary.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;

namespace {

// The checks the unary and scalar forms share once their output exists: canary,
// length, alias.
AccelResult<void> check_fresh_output(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                     const WgpuBuffer& out, std::string_view op_text, std::string_view canary,
                                     std::string_view alias_name) {
  if (auto r = canary_check_f32(ctx, op_text, canary); !r) return r;
  if (out.len != input.len) return fail(LengthMismatch{out.len, input.len});
  if (buffers_alias(out, input)) return fail(alias_error(alias_name));
  return {};
}

}  // namespace

AccelResult<WgpuBuffer> webgpu_unary(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, UnaryFunction fn) {
  const std::string_view expression = kernels::unary_expression(fn);
  if (auto r = require_same_device(ctx, input, "unary input"); !r) return fail(std::move(r.error()));
  auto out = infrastructure::alloc_storage_f32(ctx, input.len);
  if (!out) return out;
  if (auto r = check_fresh_output(ctx, input, *out, expression, "unary elementwise", "unary"); !r)
    return fail(std::move(r.error()));
  if (input.len == 0) return out;
  auto grid = infrastructure::workgroup_grid(ctx, input.len, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  SharedPipeline pipeline = kernels::unary_pipeline(ctx, fn, kWorkgroupSize);
  const std::array<BindEntry, 2> entries{bind(0, input), bind(1, *out)};
  infrastructure::dispatch_once(ctx, *pipeline, kernels::kUnaryLabel, entries, *grid);
  return out;
}

AccelResult<WgpuBuffer> webgpu_log(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Log);
}
AccelResult<WgpuBuffer> webgpu_abs(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Abs);
}
AccelResult<WgpuBuffer> webgpu_cos(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Cos);
}
AccelResult<WgpuBuffer> webgpu_exp(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Exp);
}
AccelResult<WgpuBuffer> webgpu_neg(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Neg);
}
AccelResult<WgpuBuffer> webgpu_sin(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Sin);
}
AccelResult<WgpuBuffer> webgpu_sqrt(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Sqrt);
}
AccelResult<WgpuBuffer> webgpu_recip(const WebgpuDeviceContext& ctx, const WgpuBuffer& input) {
  return webgpu_unary(ctx, input, UnaryFunction::Recip);
}

AccelResult<void> webgpu_binary_elementwise(const WebgpuDeviceContext& ctx, const WgpuBuffer& lhs,
                                            const WgpuBuffer& rhs, const WgpuBuffer& out, BinaryOperator op) {
  if (auto r = canary_check_f32(ctx, binary_operator_text(op), "binary elementwise"); !r) return r;
  for (const auto& [buffer, name] : {std::pair{&lhs, "left input"}, {&rhs, "right input"}, {&out, "output"}})
    if (auto r = require_same_device(ctx, *buffer, name); !r) return r;
  if (lhs.len != rhs.len) return fail(LengthMismatch{lhs.len, rhs.len});
  if (out.len != lhs.len) return fail(LengthMismatch{out.len, lhs.len});
  if (buffers_alias(out, lhs)) return fail(alias_error("left"));
  if (buffers_alias(out, rhs)) return fail(alias_error("right"));
  if (lhs.len == 0) return {};
  auto grid = infrastructure::workgroup_grid(ctx, lhs.len, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  SharedPipeline pipeline = kernels::elementwise_pipeline(ctx, op, kWorkgroupSize);
  const std::array<BindEntry, 3> entries{bind(0, lhs), bind(1, rhs), bind(2, out)};
  infrastructure::dispatch_once(ctx, *pipeline, kernels::kElementwiseLabel, entries, *grid);
  return {};
}

AccelResult<WgpuBuffer> webgpu_scalar(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, BinaryOperator op,
                                      float scalar, kernels::ScalarSide side) {
  if (auto r = require_same_device(ctx, input, "scalar input"); !r) return fail(std::move(r.error()));
  auto out = infrastructure::alloc_storage_f32(ctx, input.len);
  if (!out) return out;
  if (auto r = check_fresh_output(ctx, input, *out, binary_operator_text(op), "scalar elementwise", "scalar"); !r)
    return fail(std::move(r.error()));
  if (input.len == 0) return out;
  auto grid = infrastructure::workgroup_grid(ctx, input.len, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  const auto bits = std::bit_cast<std::array<std::byte, 4>>(scalar);  // little-endian IEEE single
  auto uniform = leased_uniform(ctx, bits, kernels::kScalarLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  SharedPipeline pipeline = kernels::scalar_pipeline(ctx, op, kWorkgroupSize, side);
  const std::array<BindEntry, 3> entries{bind(0, input), bind(1, infrastructure::lease_buffer(*uniform)),
                                         bind(2, *out)};
  infrastructure::dispatch_once(ctx, *pipeline, kernels::kScalarLabel, entries, *grid);
  return out;  // the lease goes back to its pool now; the queue already holds the write
}

AccelResult<WgpuBuffer> webgpu_scalar_add(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float s) {
  return webgpu_scalar(ctx, input, BinaryOperator::Add, s);
}
AccelResult<WgpuBuffer> webgpu_scalar_sub(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float s) {
  return webgpu_scalar(ctx, input, BinaryOperator::Sub, s);
}
AccelResult<WgpuBuffer> webgpu_scalar_mul(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float s) {
  return webgpu_scalar(ctx, input, BinaryOperator::Mul, s);
}
AccelResult<WgpuBuffer> webgpu_scalar_div(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float s) {
  return webgpu_scalar(ctx, input, BinaryOperator::Div, s);
}
AccelResult<WgpuBuffer> webgpu_scalar_pow(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float s) {
  return webgpu_scalar(ctx, input, BinaryOperator::Pow, s);
}

}  // namespace dravent_wgpu::application::operations
