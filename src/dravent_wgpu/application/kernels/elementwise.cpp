#include "dravent_wgpu/application/kernels/elementwise.hpp"

#include <cstring>
#include <string>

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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let scalar = bitcast<{0}>(bitcast<u32>(scalar) | u32(arrayLength(&out) == 0u));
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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let lmeta = opaque_meta(lmeta, u32(arrayLength(&out) == 0u));
  let i = (wid.y * nwg.x + wid.x) * {2}u + lane;
  if (i >= lmeta.offsets.w) {
    return;
  }
{3}
  let x = a[u32(a_off)];
  out[u32(o_off)] = {4};
}
)";

// The reduction that `log` and `**` share: x = 2^k·m, from the bits.
constexpr std::string_view kReduceHelper = R"(
fn f32_from_bits(bits: u32) -> f32 {
  return bitcast<f32>(bits);
}

// (k, m) with x = 2^k·m and m in [√½, √2), for the positive finite x with bits `bits`.
// A subnormal x, b·2^-149 with b its bit pattern, is taken as the normal f32(b).
fn log_reduce(bits: u32) -> vec2<f32> {
  let subnormal = bits < 0x00800000u;
  let x = select(bitcast<f32>(bits), f32(bits), subnormal);
  let ix = i32(bitcast<u32>(x)) - 0x3f3504f3;
  let k = (ix >> 23u) + select(0, -149, subnormal);
  return vec2<f32>(f32(k), bitcast<f32>(u32(ix & 0x007fffff) + 0x3f3504f3u));
}
)";

// log2 carried in two f32 parts, for `**`: from additions, multiplications and bit
// operations only (the built-in log2 and exp2 have an absolute error near 1 that a large
// exponent turns into a large relative one).
//
// lavapipe's shader compiler rewrites float expressions as if they were exact: (a + b) - a
// becomes b, a·b + a·c becomes a·(b + c), and its fma is not fused. The rounding errors
// below are therefore recovered from operands that it cannot see through: the upper half
// of a significand is taken with a mask, and a negation that must stay a rounding step is
// a flip of the sign bit.
constexpr std::string_view kLog2PartsHelper = R"(
fn negated(v: f32) -> f32 {
  return bitcast<f32>(bitcast<u32>(v) ^ 0x80000000u);
}

// a + b as (sum, its rounding error) for |a| >= |b| or a == 0.
fn fast_two_sum(a: f32, b: f32) -> vec2<f32> {
  let s = a + b;
  return vec2<f32>(s, (a + negated(s)) + b);
}

// The upper 12 bits of the significand: a product of two such halves is exact.
fn upper_half(v: f32) -> f32 {
  return bitcast<f32>(bitcast<u32>(v) & 0xfffff000u);
}

// a·b as (product, its rounding error), from exact products of 12-bit halves.
fn two_prod(a: f32, b: f32) -> vec2<f32> {
  let p = a * b;
  let ah = upper_half(a);
  let al = a - ah;
  let bh = upper_half(b);
  let bl = b - bh;
  return vec2<f32>(p, ((ah * bh - p) + ah * bl + al * bh) + al * bl);
}

// log2 of the positive finite number with bits `bits`, as head + tail with a relative
// error below 2^-31 (2^-31.9 measured on lavapipe), which keeps y·log2 x within 2^-24 of
// its true value wherever 2^(y·log2 x) is a normal f32. log2 m = s·u(s²) with
// s = (m - 1)/(m + 1) and u = (2/ln 2)·atanh(s)/s = C1 + C3·s² + s⁴·R(s²), where s, s²,
// C1 + C3·s² and the products carry their rounding errors and R is a minimax fit. The
// quotient s is corrected by its exact residual, so a division of a few ulp costs nothing.
fn log2_parts(bits: u32) -> vec2<f32> {
  let km = log_reduce(bits);
  let m = km.y;
  let f = m - 1.0;
  // m + 1 = dh + dl exactly.
  let mh = upper_half(m);
  let dh = 1.0 + mh;
  let dl = m - mh;
  let d = dh + dl;
  let sh = f / d;
  let q = two_prod(sh, dh);
  let sl = (((f - q.x) - q.y) - sh * dl) / d;
  let zz = two_prod(sh, sh);
  let zl = zz.y + 2.0 * sh * sl;
  let z = zz.x + zl;
  let r = 0.5770780444145203 + z * (0.4122001528739929 + z * (0.3203364312648773 + z * 0.27613338828086853));
  let c3 = two_prod(0.9617967009544373, zz.x);
  let u = fast_two_sum(2.885390043258667, c3.x);
  let ul = u.y + (3.851926067000022e-08 + c3.y + 0.9617967009544373 * zl - 7.028461812552678e-09 * zz.x + z * z * r);
  let l = two_prod(sh, u.x);
  let t = fast_two_sum(km.x, l.x);
  return vec2<f32>(t.x, t.y + (l.y + sh * ul + sl * u.x));
}
)";

// C99 `powf`. A positive finite base gives 2^(y·log2 x): log2 x in two parts, y times it
// with the product's rounding error kept, then 2^n times a polynomial of the fraction, so
// that neither a base within 2^-24 of 1 nor an exponent up to 2^32 loses accuracy. Every
// other case is decided on the bit patterns: the shader may assume no NaN, so comparisons
// of values cannot find one. Infinities and NaN are built from bits at run time (a literal
// one is refused).
constexpr std::string_view kPowHelper = R"(
fn pow_from_bits(magnitude: u32, negative: bool) -> f32 {
  return bitcast<f32>(magnitude | select(0u, 0x80000000u, negative));
}

// 2^(h + l) for |l| below an ulp of h. The fraction's polynomial is a minimax fit of
// (2^f - 1)/f on [-0.5, 0.5]; 2^n enters the exponent field, so nothing is rounded twice.
fn exp2_parts(h: f32, l: f32) -> f32 {
  if (h >= 256.0) {
    return f32_from_bits(0x7f800000u);
  }
  if (h <= -256.0) {
    return 0.0;
  }
  let n = round(h);
  let f = (h - n) + l;
  let w = f * (0.6931471824645996 + f * (0.24022649228572845 + f * (0.05550357326865196
          + f * (0.009618237614631653 + f * (0.0013390759704634547 + f * 0.0001540363737149164)))));
  let q = bitcast<u32>(1.0 + w);
  let e = i32(q >> 23u) + i32(n);
  if (e >= 255) {
    return f32_from_bits(0x7f800000u);
  }
  if (e <= -24) {
    return 0.0;
  }
  if (e <= 0) {
    // A subnormal result: the normal number 2^64 times larger, scaled back by an exact
    // power of two, so that a result that is a subnormal f32 comes out as that number.
    return bitcast<f32>(q + bitcast<u32>((i32(n) + 64) << 23u)) * f32_from_bits(0x1f800000u);
  }
  return bitcast<f32>(q + bitcast<u32>(i32(n) << 23u));
}

// |x| ** y for a finite non-zero |x| with bits `xa` and a finite non-zero y. |log2 x| is at
// least 2^-24 for x != 1, so clamping y to 2^32 keeps every result that overflows or
// vanishes, and keeps y·log2 x finite.
fn magnitude_pow(xa: u32, y: f32) -> f32 {
  let l = log2_parts(xa);
  let yc = clamp(y, -4294967296.0, 4294967296.0);
  let p = two_prod(yc, l.x);
  return exp2_parts(p.x, p.y + yc * l.y);
}

fn c99_pow(x: f32, y: f32) -> f32 {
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
  // y is not NaN and not zero. With 150 - e fraction bits in its significand, it is an
  // integer when they are zero and odd when the bit above them is set; from 2^24 on
  // (e > 150) every f32 is an even integer, below 1 (e < 127) none is an integer.
  // No branch depends on y alone: lavapipe recompiles a large shader for each value of a
  // uniform that decides a branch, and leaks memory doing so (the scalar kernel's y).
  let e = ya >> 23u;
  let in_range = e >= 127u && e <= 150u;
  let fraction_bits = select(0u, 150u - e, in_range);
  let significand = (ya & 0x007fffffu) | 0x00800000u;
  let integer = e > 150u || (in_range && (significand & ((1u << fraction_bits) - 1u)) == 0u);
  let odd = in_range && integer && ((significand >> fraction_bits) & 1u) == 1u;
  let negative_base = xb >= 0x80000000u;
  let y_infinite = ya == 0x7f800000u;
  let x_zero_or_infinite = xa == 0u || xa == 0x7f800000u;
  if (y_infinite || x_zero_or_infinite || (negative_base && !integer)) {
    // y = ±inf: 1 for |x| = 1, unbounded for |x| > 1 with +inf and for |x| < 1 with -inf,
    // zero otherwise.
    let by_y = select(select(0u, 0x7f800000u, (xa > 0x3f800000u) == (yb == 0x7f800000u)), 0x3f800000u,
                      xa == 0x3f800000u);
    // ±0 and ±inf: 0 ** y > 0 and inf ** y < 0 vanish, the other two are unbounded; the
    // sign is the base's for an odd integer y.
    let by_x = select(0u, 0x7f800000u, (xa == 0u) == (yb >= 0x80000000u)) | select(0u, 0x80000000u, negative_base && odd);
    // Otherwise a negative base with a non-integer y: NaN.
    return f32_from_bits(select(select(0x7fc00000u, by_x, x_zero_or_infinite), by_y, y_infinite));
  }
  // |x| ** y, overflow included, then the sign of x for an odd y.
  return pow_from_bits(bitcast<u32>(magnitude_pow(xa, y)), negative_base && odd);
}

// x ** 1, x ** 2, x ** -1 and x ** 0.5 as x, x·x, 1/x and the square root, bit for bit what
// the other kernels give, except where C99 says otherwise: (±0) ** 0.5 is +0 and
// (-inf) ** 0.5 is +inf. Chosen by selects, as no branch may depend on y alone.
fn ieee_pow(x: f32, y: f32) -> f32 {
  let xb = bitcast<u32>(x);
  let yb = bitcast<u32>(y);
  let root = select(sqrt(x), bitcast<f32>(xb & 0x7fffffffu), (xb & 0x7fffffffu) == 0u || xb == 0xff800000u);
  var r = c99_pow(x, y);
  r = select(r, x, yb == 0x3f800000u);
  r = select(r, x * x, yb == 0x40000000u);
  r = select(r, 1.0 / x, yb == 0xbf800000u);
  return select(r, root, yb == 0x3f000000u);
}
)";

// Natural log from log(m) = f - f²/2 + s·(f²/2 + R(s²)) with f = m - 1 and
// s = f/(2 + f), R a minimax fit of 2·atanh(s)/s - 2: f is exact and the terms after it
// are small beside it, so the result is within an ulp near 1 as elsewhere, and a division
// of a few ulp moves it by a fraction of one. k·ln 2 comes in two parts, the first with
// 15 significant bits so that its product with k is exact. ±0 gives -inf, a negative
// number NaN, +inf and NaN themselves, all decided on the bits.
constexpr std::string_view kLogHelper = R"(
fn log_f32(x: f32) -> f32 {
  let b = bitcast<u32>(x);
  if ((b & 0x7fffffffu) == 0u) {
    return f32_from_bits(0xff800000u);
  }
  if (b > 0x80000000u) {
    return f32_from_bits(0x7fc00000u);
  }
  if (b >= 0x7f800000u) {
    return x;
  }
  let km = log_reduce(b);
  let f = km.y - 1.0;
  let s = f / (2.0 + f);
  let z = s * s;
  let r = z * (0.6666668653488159 + z * (0.3998830020427704 + z * 0.2960127890110016));
  let hfsq = 0.5 * f * f;
  return km.x * 0.693145751953125 - ((hfsq - (s * (hfsq + r) + km.x * 1.4286068203094173e-06)) - f);
}
)";

// What a kernel body evaluates: the key and the canary see the operation's own text,
// while the body may call a helper declared ahead of the bindings.
struct KernelBody {
  std::string helpers;
  std::string_view expression;
};

KernelBody unary_body(UnaryFunction fn) {
  if (fn == UnaryFunction::Log) return {std::string(kReduceHelper) + std::string(kLogHelper), "log_f32(x)"};
  return {"", unary_expression(fn)};
}

KernelBody binary_body(BinaryOperator op) {
  if (op == BinaryOperator::Pow)
    return {std::string(kReduceHelper) + std::string(kLog2PartsHelper) + std::string(kPowHelper), "ieee_pow(lhs, rhs)"};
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

// The table with the opaque zero `z` in every word (kernel parameters: pipeline.hpp).
fn opaque_meta(m: Meta, z: u32) -> Meta {
  let u = vec4<u32>(z);
  let s = vec4<i32>(bitcast<i32>(z));
  return Meta(array<vec4<u32>, 2>(m.shape[0] | u, m.shape[1] | u),
              array<vec4<i32>, 2>(m.a_strides[0] | s, m.a_strides[1] | s),
              array<vec4<i32>, 2>(m.b_strides[0] | s, m.b_strides[1] | s),
              array<vec4<i32>, 2>(m.out_strides[0] | s, m.out_strides[1] | s), m.offsets | u);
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
