#include "dravent_wgpu/application/kernels/elementwise.hpp"

#include <cstring>

#include "base/stop.hpp"

namespace dravent_wgpu::application::kernels {

namespace {

// Unary: {0} element type, {1} workgroup size, {2} expression in `x`, {3} the
// helper functions the expression calls.
constexpr std::string_view kUnaryTemplate = R"({3}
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

// Binary: {0} element type, {1} workgroup size, {2} operator in `lhs` and `rhs`,
// {3} the helper functions the operator calls.
constexpr std::string_view kBinaryTemplate = R"({3}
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

// Array–scalar: as binary, one operand being the bare f32 uniform. {4} and {5} are
// the sources of `lhs` and `rhs`: the element `a[i]` and `scalar`, in either order, so
// s / a and s ** a run the very operator text (and pow helper) of the array forms.
constexpr std::string_view kScalarTemplate = R"({3}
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
  let lhs = {4};
  let rhs = {5};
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

// C99 `powf`. The built-in is exp2(y·log2 x), defined for x > 0 only, so positive
// normal bases keep it and every other case is decided on the bit patterns: the
// shader may assume no NaN, so comparisons of values cannot find one. Infinities and
// NaN are built from bits at run time (a literal one is refused). A subnormal base
// m·2^-149 (m its bit pattern) would reach log2 as the smallest normal number, so its
// logarithm is log2(m) - 149. A result below the normal range flushes to zero, as it
// does for normal bases (lavapipe's exp2 flushes; scaling the result back down from
// 2^64 higher would keep it, but lavapipe leaks memory compiling that shader).
constexpr std::string_view kPowHelper = R"(
fn pow_from_bits(magnitude: u32, negative: bool) -> f32 {
  return bitcast<f32>(magnitude | select(0u, 0x80000000u, negative));
}

// |x| ** y for a finite non-zero |x| with bits `xa` and a finite non-zero y.
fn magnitude_pow(xa: u32, y: f32) -> f32 {
  if (xa >= 0x00800000u) {
    return pow(bitcast<f32>(xa), y);
  }
  return exp2(y * (log2(f32(xa)) - 149.0));
}

fn ieee_pow(x: f32, y: f32) -> f32 {
  let xb = bitcast<u32>(x);
  let yb = bitcast<u32>(y);
  let xa = xb & 0x7fffffffu;
  let ya = yb & 0x7fffffffu;
  // x ** ±0 and 1 ** y are 1 even for a NaN operand.
  if (ya == 0u || xb == 0x3f800000u) {
    return 1.0;
  }
  if (xa > 0x7f800000u || ya > 0x7f800000u) {
    return pow_from_bits(0x7fc00000u, false);
  }
  if (ya == 0x7f800000u) {
    if (xa == 0x3f800000u) {
      return 1.0;
    }
    // Unbounded for |x| > 1 with +inf and for |x| < 1 with -inf; zero otherwise.
    let unbounded = (xa > 0x3f800000u) == (yb == 0x7f800000u);
    return pow_from_bits(select(0u, 0x7f800000u, unbounded), false);
  }
  // y is finite and non-zero. With 150 - e fraction bits in its significand, it is an
  // integer when they are zero and odd when the bit above them is set; from 2^24 on
  // (e > 150) every f32 is an even integer, below 1 (e < 127) none is an integer.
  let e = ya >> 23u;
  var integer = e > 150u;
  var odd = false;
  if (e >= 127u && e <= 150u) {
    let fraction_bits = 150u - e;
    let significand = (ya & 0x007fffffu) | 0x00800000u;
    integer = (significand & ((1u << fraction_bits) - 1u)) == 0u;
    odd = integer && ((significand >> fraction_bits) & 1u) == 1u;
  }
  let negative_base = xb >= 0x80000000u;
  if (xa == 0u || xa == 0x7f800000u) {
    // ±0 and ±inf: 0 ** y > 0 and inf ** y < 0 vanish, the other two are unbounded;
    // the sign is the base's for an odd integer y.
    let unbounded = (xa == 0u) == (yb >= 0x80000000u);
    return pow_from_bits(select(0u, 0x7f800000u, unbounded), negative_base && odd);
  }
  if (!negative_base) {
    return magnitude_pow(xa, y);
  }
  if (!integer) {
    return pow_from_bits(0x7fc00000u, false);
  }
  // |x| ** y, overflow included, then the sign of x for an odd y.
  return pow_from_bits(bitcast<u32>(magnitude_pow(xa, y)), odd);
}
)";

// The built-in log is exact for normal inputs only. A positive subnormal x = m·2^-149,
// m its bit pattern, is taken as log(m) - 149·ln 2, with no subnormal arithmetic on
// the way (a driver may flush subnormal operands to zero). 149·ln 2 = 103.278929903…
constexpr std::string_view kLogHelper = R"(
fn log_f32(x: f32) -> f32 {
  let b = bitcast<u32>(x);
  if (b == 0u || b >= 0x00800000u) {
    return log(x);
  }
  return log(f32(b)) - 103.27892990343185;
}
)";

// What a kernel body evaluates: the key and the canary see the operation's own text,
// while the body may call a helper declared ahead of the bindings.
struct KernelBody {
  std::string_view helpers;
  std::string_view expression;
};

KernelBody unary_body(UnaryFunction fn) {
  if (fn == UnaryFunction::Log) return {kLogHelper, "log_f32(x)"};
  return {"", unary_expression(fn)};
}

KernelBody binary_body(BinaryOperator op) {
  if (op == BinaryOperator::Pow) return {kPowHelper, "ieee_pow(lhs, rhs)"};
  return {"", binary_operator_text(op)};
}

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

Identity128 scalar_operator_kernel_id(BinaryOperator op, ScalarSide side) {
  using namespace kernel_ids;
  if (side == ScalarSide::Left) {
    if (op == BinaryOperator::Div) return kScalarLeftDiv;
    if (op == BinaryOperator::Pow) return kScalarLeftPow;
    base::stop("invariant: only division and power take the scalar on the left");
  }
  switch (op) {
    case BinaryOperator::Add: return kScalarAdd;
    case BinaryOperator::Sub: return kScalarSub;
    case BinaryOperator::Mul: return kScalarMul;
    case BinaryOperator::Div: return kScalarDiv;
    case BinaryOperator::Pow: return kScalarPow;
  }
  base::stop("invariant: binary operator is one of the five");
}

std::string unary_wgsl(UnaryFunction fn, std::uint32_t workgroup_size) {
  const KernelBody body = unary_body(fn);
  return format_template(kUnaryTemplate, {"f32", decimal(workgroup_size), body.expression, body.helpers});
}

std::string binary_wgsl(BinaryOperator op, std::uint32_t workgroup_size) {
  const KernelBody body = binary_body(op);
  return format_template(kBinaryTemplate, {"f32", decimal(workgroup_size), body.expression, body.helpers});
}

std::string scalar_wgsl(BinaryOperator op, std::uint32_t workgroup_size, ScalarSide side) {
  const KernelBody body = binary_body(op);
  const bool left = side == ScalarSide::Left;
  return format_template(kScalarTemplate, {"f32", decimal(workgroup_size), body.expression, body.helpers,
                                           left ? "scalar" : "a[i]", left ? "a[i]" : "scalar"});
}

std::string strided_unary_wgsl(std::uint32_t workgroup_size) {
  return format_template(kStridedUnaryTemplate,
                         {kMetaDeclaration, "f32", decimal(workgroup_size), kStridedPrelude, "x"});
}

SharedPipeline unary_pipeline(const WebgpuDeviceContext& ctx, UnaryFunction fn, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(unary_kernel_id(fn), workgroup_size), kUnaryLabel,
                      [&] { return unary_wgsl(fn, workgroup_size); });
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
                      [&] { return binary_wgsl(op, workgroup_size); });
}

SharedPipeline scalar_pipeline(const WebgpuDeviceContext& ctx, BinaryOperator op, std::uint32_t workgroup_size,
                               ScalarSide side) {
  return get_pipeline(ctx, f32_key(scalar_operator_kernel_id(op, side), workgroup_size), kScalarLabel,
                      [&] { return scalar_wgsl(op, workgroup_size, side); });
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
