#include "dravent_wgpu/application/kernels/elementwise.hpp"

#include <cstring>

#include "base/stop.hpp"

namespace dravent_wgpu::application::kernels {

namespace {

// Unary: {0} element type, {1} workgroup size, {2} expression in `x`.
constexpr std::string_view kUnaryTemplate = R"(
@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read_write> out: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let i = (wid.y * nwg.x + wid.x) * {1}u + lane;
  if (i >= arrayLength(&out)) {
    return;
  }
  let x = a[i];
  out[i] = {2};
}
)";

// Binary: {0} element type, {1} workgroup size, {2} operator in `lhs` and `rhs`.
constexpr std::string_view kBinaryTemplate = R"(
@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> out: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let i = (wid.y * nwg.x + wid.x) * {1}u + lane;
  if (i >= arrayLength(&out)) {
    return;
  }
  let lhs = a[i];
  let rhs = b[i];
  out[i] = {2};
}
)";

// Array–scalar: as binary, `rhs` being the bare f32 uniform.
constexpr std::string_view kScalarTemplate = R"(
@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<uniform> scalar: {0};
@group(0) @binding(2) var<storage, read_write> out: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let i = (wid.y * nwg.x + wid.x) * {1}u + lane;
  if (i >= arrayLength(&out)) {
    return;
  }
  let lhs = a[i];
  let rhs = scalar;
  out[i] = {2};
}
)";

// Strided unary: {0} `Meta` declaration, {1} element type, {2} workgroup size,
// {3} strided prelude, {4} expression in `x`.
constexpr std::string_view kStridedUnaryTemplate = R"(
{0}
@group(0) @binding(0) var<uniform> lmeta: Meta;
@group(0) @binding(1) var<storage, read> a: array<{1}>;
@group(0) @binding(2) var<storage, read_write> out: array<{1}>;

@compute @workgroup_size({2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let i = (wid.y * nwg.x + wid.x) * {2}u + lane;
  if (i >= lmeta.offsets.w) {
    return;
  }
{3}
  let x = a[u32(a_off)];
  out[u32(o_off)] = {4};
}
)";

std::string decimal(std::uint32_t v) { return std::to_string(v); }

}  // namespace

const std::string_view kMetaDeclaration = R"(
struct Meta {
  shape: array<vec4<u32>, 2>,
  a_strides: array<vec4<i32>, 2>,
  b_strides: array<vec4<i32>, 2>,
  out_strides: array<vec4<i32>, 2>,
  offsets: vec4<u32>,
}
)";

// Row-major decomposition of `i` over the eight extents, dimension 7 fastest. The
// sums are signed; the host has checked that every offset lands inside its buffer.
const std::string_view kStridedPrelude = R"(
  var rem = i;
  var a_off = i32(lmeta.offsets.x);
  var b_off = i32(lmeta.offsets.y);
  var o_off = i32(lmeta.offsets.z);
  for (var d = 7; d >= 0; d = d - 1) {
    let v = u32(d) / 4u;
    let c = u32(d) % 4u;
    let dim = lmeta.shape[v][c];
    let idx = i32(rem % dim);
    rem = rem / dim;
    a_off = a_off + idx * lmeta.a_strides[v][c];
    b_off = b_off + idx * lmeta.b_strides[v][c];
    o_off = o_off + idx * lmeta.out_strides[v][c];
  }
)";

std::array<std::byte, kMetaBytes> meta_bytes(const Meta& meta) {
  std::array<std::byte, kMetaBytes> out{};
  std::memcpy(out.data(), &meta, kMetaBytes);  // little-endian host, no padding
  return out;
}

std::string_view unary_expression(UnaryFunction fn) {
  switch (fn) {
    case UnaryFunction::Log: return "log(x)";
    case UnaryFunction::Abs: return "abs(x)";
    case UnaryFunction::Cos: return "cos(x)";
    case UnaryFunction::Exp: return "exp(x)";
    case UnaryFunction::Neg: return "-x";
    case UnaryFunction::Sin: return "sin(x)";
    case UnaryFunction::Sqrt: return "sqrt(x)";
    case UnaryFunction::Recip: return "1.0 / x";
  }
  base::stop("invariant: unary function is one of the eight");
}

Identity128 unary_kernel_id(UnaryFunction fn) {
  using namespace kernel_ids;
  switch (fn) {
    case UnaryFunction::Log: return kUnaryLog;
    case UnaryFunction::Abs: return kUnaryAbs;
    case UnaryFunction::Cos: return kUnaryCos;
    case UnaryFunction::Exp: return kUnaryExp;
    case UnaryFunction::Neg: return kUnaryNeg;
    case UnaryFunction::Sin: return kUnarySin;
    case UnaryFunction::Sqrt: return kUnarySqrt;
    case UnaryFunction::Recip: return kUnaryRecip;
  }
  base::stop("invariant: unary function is one of the eight");
}

Identity128 scalar_operator_kernel_id(BinaryOperator op) {
  using namespace kernel_ids;
  switch (op) {
    case BinaryOperator::Add: return kScalarAdd;
    case BinaryOperator::Sub: return kScalarSub;
    case BinaryOperator::Mul: return kScalarMul;
    case BinaryOperator::Div: return kScalarDiv;
    case BinaryOperator::Pow: return kScalarPow;
  }
  base::stop("invariant: binary operator is one of the five");
}

std::string unary_wgsl(std::string_view expression, std::uint32_t workgroup_size) {
  return format_template(kUnaryTemplate, {"f32", decimal(workgroup_size), expression});
}

std::string binary_wgsl(std::string_view op_text, std::uint32_t workgroup_size) {
  return format_template(kBinaryTemplate, {"f32", decimal(workgroup_size), op_text});
}

std::string scalar_wgsl(std::string_view op_text, std::uint32_t workgroup_size) {
  return format_template(kScalarTemplate, {"f32", decimal(workgroup_size), op_text});
}

std::string strided_unary_wgsl(std::uint32_t workgroup_size) {
  return format_template(kStridedUnaryTemplate,
                         {kMetaDeclaration, "f32", decimal(workgroup_size), kStridedPrelude, "x"});
}

SharedPipeline unary_pipeline(const WebgpuDeviceContext& ctx, UnaryFunction fn, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(unary_kernel_id(fn), workgroup_size), kUnaryLabel,
                      [&] { return unary_wgsl(unary_expression(fn), workgroup_size); });
}

SharedPipeline log_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Log, wg);
}
SharedPipeline abs_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Abs, wg);
}
SharedPipeline cos_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Cos, wg);
}
SharedPipeline exp_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Exp, wg);
}
SharedPipeline neg_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Neg, wg);
}
SharedPipeline sin_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Sin, wg);
}
SharedPipeline sqrt_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Sqrt, wg);
}
SharedPipeline recip_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return unary_pipeline(ctx, UnaryFunction::Recip, wg);
}

SharedPipeline elementwise_pipeline(const WebgpuDeviceContext& ctx, BinaryOperator op,
                                    std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(binary_operator_kernel_id(op), workgroup_size), kElementwiseLabel,
                      [&] { return binary_wgsl(binary_operator_text(op), workgroup_size); });
}

SharedPipeline scalar_pipeline(const WebgpuDeviceContext& ctx, BinaryOperator op, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(scalar_operator_kernel_id(op), workgroup_size), kScalarLabel,
                      [&] { return scalar_wgsl(binary_operator_text(op), workgroup_size); });
}

SharedPipeline scalar_add_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return scalar_pipeline(ctx, BinaryOperator::Add, wg);
}
SharedPipeline scalar_sub_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return scalar_pipeline(ctx, BinaryOperator::Sub, wg);
}
SharedPipeline scalar_mul_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return scalar_pipeline(ctx, BinaryOperator::Mul, wg);
}
SharedPipeline scalar_div_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return scalar_pipeline(ctx, BinaryOperator::Div, wg);
}
SharedPipeline scalar_pow_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return scalar_pipeline(ctx, BinaryOperator::Pow, wg);
}

SharedPipeline strided_unary_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(kernel_ids::kStridedUnary, workgroup_size), kStridedUnaryLabel,
                      [&] { return strided_unary_wgsl(workgroup_size); });
}

}  // namespace dravent_wgpu::application::kernels
