/*
 * Carries out PTX arithmetic, moves, comparisons, control flow and memory access on the register
 * array of one thread, x.R. A typical handler reads its operands through rd at the slots named by
 * in.a, in.b and in.c, computes, writes in.d through wr and returns a Flow value that tells the
 * caller how to go on. Sources are read before a destination is written, so a destination may
 * reuse a source slot. Small policy structs such as Add or FMin supply the arithmetic for shared
 * handlers such as bin and fbin. Loads and stores turn an address into a host pointer through
 * resolve, and failures are recorded in x before Flow::Fault is returned.
 */
#pragma once
// Instruction handlers of the interpreter. Each handler executes one pre-decoded
// instruction of one thread; type, width and modifiers are template parameters, so the
// hot path has no decoding left in it.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "memory.hpp"
#include "ptx.hpp"

namespace cuda_standin::ops {

// ---- register access ------------------------------------------------------------------
// Every register is a 64-bit slot; narrower values sit zero-extended in the low bits.
template <class T>
inline T rd(const std::uint64_t* R, std::uint32_t s) {
  // Narrow types see only the low bits of the slot, so whatever sits above them has no effect on
  // the value read.
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(static_cast<std::uint32_t>(R[s]));
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(R[s]);
  else return static_cast<T>(static_cast<std::make_unsigned_t<T>>(R[s]));
}
template <class T>
inline void wr(std::uint64_t* R, std::uint32_t s, T v) {
  // The pass through an unsigned type keeps the upper bits zero. An int32 of -1 is stored as
  // 0x00000000FFFFFFFF; assigning it directly would sign-extend it across all 64 bits.
  if constexpr (std::is_same_v<T, float>) R[s] = std::bit_cast<std::uint32_t>(v);
  else if constexpr (std::is_same_v<T, double>) R[s] = std::bit_cast<std::uint64_t>(v);
  else R[s] = static_cast<std::make_unsigned_t<T>>(v);
}

// ---- integer operations (wrapping, computed unsigned) ------------------------------------
template <class T> using U = std::make_unsigned_t<T>;
template <class T> struct Add { static T f(T a, T b) { return static_cast<T>(U<T>(a) + U<T>(b)); } };
template <class T> struct Sub { static T f(T a, T b) { return static_cast<T>(U<T>(a) - U<T>(b)); } };
template <class T> struct MulLo { static T f(T a, T b) { return static_cast<T>(U<T>(a) * U<T>(b)); } };
// Widens the operands so that the full product exists, then shifts the low half away. For 32-bit
// unsigned values 0x80000000 * 4 is 0x200000000, so the result is 2. 64-bit operands need the
// 128-bit type for the same step.
template <class T> struct MulHi {
  static T f(T a, T b) {
    if constexpr (sizeof(T) == 8) {
      if constexpr (std::is_signed_v<T>) return static_cast<T>((static_cast<__int128>(a) * b) >> 64);
      else return static_cast<T>((static_cast<unsigned __int128>(a) * b) >> 64);
    } else {
      using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
      return static_cast<T>((static_cast<W>(a) * static_cast<W>(b)) >> (8 * sizeof(T)));
    }
  }
};
template <class T> struct Min { static T f(T a, T b) { return a < b ? a : b; } };
template <class T> struct Max { static T f(T a, T b) { return a > b ? a : b; } };
template <class T> struct And { static T f(T a, T b) { return a & b; } };
template <class T> struct Or { static T f(T a, T b) { return a | b; } };
template <class T> struct Xor { static T f(T a, T b) { return a ^ b; } };
// Division by zero is undefined in PTX; return what the hardware returns (all ones),
// and never trap the host. The signed overflow case wraps.
template <class T> struct Div {
  static T f(T a, T b) {
    if (b == 0) return static_cast<T>(~U<T>(0));
    // Negating in unsigned arithmetic maps the most negative value to itself. The plain division
    // would overflow, which is undefined in C++ and traps on x86 hosts.
    if constexpr (std::is_signed_v<T>) if (b == -1) return static_cast<T>(U<T>(0) - U<T>(a));
    return a / b;
  }
};
// Matches the special cases of Div: a zero divisor hands back the dividend, and a divisor of -1
// gives 0 without running the host's remainder, which can trap for the most negative dividend.
template <class T> struct Rem {
  static T f(T a, T b) {
    if (b == 0) return a;
    if constexpr (std::is_signed_v<T>) if (b == -1) return 0;
    return a % b;
  }
};

// Generic two-operand handler: Op supplies the computation for type T, so a new operation needs
// only another struct with a static f. It serves types for which Op uses no modifier; flushing,
// saturation and rounding are handled by fbin.
template <class T, template <class> class Op>
Flow bin(Exec& x, const Inst& in) {
  wr<T>(x.R, in.d, Op<T>::f(rd<T>(x.R, in.a), rd<T>(x.R, in.b)));
  return Flow::Next;
}

// Shift amounts are unsigned 32-bit and clamp at the width.
template <class T>
Flow shl(Exec& x, const Inst& in) {
  // The amount is read as 32 bits even when T is 64 bits wide. The width test has to come before
  // the shift, because C++ leaves a shift by the full width or more undefined.
  const std::uint32_t n = rd<std::uint32_t>(x.R, in.b);
  wr<T>(x.R, in.d, n >= 8 * sizeof(T) ? T(0) : static_cast<T>(U<T>(rd<T>(x.R, in.a)) << n));
  return Flow::Next;
}
template <class T>
Flow shr(Exec& x, const Inst& in) {
  const std::uint32_t n = rd<std::uint32_t>(x.R, in.b);
  const T a = rd<T>(x.R, in.a);
  T r;
  // A signed value shifted by its width or more leaves only copies of its sign: -8 shifted by 40
  // as a 32-bit value gives -1, and 8 gives 0.
  if constexpr (std::is_signed_v<T>) r = n >= 8 * sizeof(T) ? (a < 0 ? T(-1) : T(0)) : static_cast<T>(a >> n);
  else r = n >= 8 * sizeof(T) ? T(0) : static_cast<T>(a >> n);
  wr<T>(x.R, in.d, r);
  return Flow::Next;
}

// mul.wide: Narrow x Narrow -> Wide
template <class N, class W>
Flow mul_wide(Exec& x, const Inst& in) {
  // The inner cast to W sign- or zero-extends according to N, and only then does the
  // multiplication run unsigned. Going straight from a signed N of 32 bits to an unsigned product
  // of that width would lose the upper half.
  wr<W>(x.R, in.d, static_cast<W>(static_cast<U<W>>(static_cast<W>(rd<N>(x.R, in.a))) * static_cast<U<W>>(static_cast<W>(rd<N>(x.R, in.b)))));
  return Flow::Next;
}
template <class N, class W>
Flow mad_wide(Exec& x, const Inst& in) {
  // Same widening as in mul_wide. The third operand is already of width W, and the sum wraps at
  // that width.
  const U<W> p = static_cast<U<W>>(static_cast<W>(rd<N>(x.R, in.a))) * static_cast<U<W>>(static_cast<W>(rd<N>(x.R, in.b)));
  wr<W>(x.R, in.d, static_cast<W>(p + static_cast<U<W>>(rd<W>(x.R, in.c))));
  return Flow::Next;
}
// Mul picks which half of the product is used, MulLo or MulHi; the addition of c then wraps like
// Add.
template <class T, template <class> class Mul>
Flow mad(Exec& x, const Inst& in) {
  wr<T>(x.R, in.d, Add<T>::f(Mul<T>::f(rd<T>(x.R, in.a), rd<T>(x.R, in.b)), rd<T>(x.R, in.c)));
  return Flow::Next;
}
// mul24/mad24 .lo: 24-bit operands, low 32 bits of the 48-bit product
template <class T, bool Mad>
Flow mul24(Exec& x, const Inst& in) {
  auto ext = [](T v) -> std::int64_t {
    // Shifting left by 40 puts bit 23 into bit 63, and the signed shift back copies it downward.
    // So 0x800000 becomes -8388608, and bits 24 to 31 of the operand are ignored.
    if constexpr (std::is_signed_v<T>) return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) << 40) >> 40;
    else return static_cast<std::int64_t>(v & 0xFFFFFF);
  };
  std::int64_t p = ext(rd<T>(x.R, in.a)) * ext(rd<T>(x.R, in.b));
  // The addend keeps its full width and isn't cut to 24 bits. Adding before the truncation gives
  // the same low 32 bits as adding after it.
  if constexpr (Mad) p += static_cast<std::int64_t>(rd<T>(x.R, in.c));
  wr<T>(x.R, in.d, static_cast<T>(static_cast<std::uint32_t>(p)));
  return Flow::Next;
}

template <class T>
Flow neg(Exec& x, const Inst& in) { wr<T>(x.R, in.d, static_cast<T>(U<T>(0) - U<T>(rd<T>(x.R, in.a)))); return Flow::Next; }
// The most negative value has no positive counterpart and comes back unchanged, since the negation
// wraps.
template <class T>
Flow iabs(Exec& x, const Inst& in) { T a = rd<T>(x.R, in.a); wr<T>(x.R, in.d, a < 0 ? static_cast<T>(U<T>(0) - U<T>(a)) : a); return Flow::Next; }
template <class T>
Flow inot(Exec& x, const Inst& in) { wr<T>(x.R, in.d, static_cast<T>(~rd<T>(x.R, in.a))); return Flow::Next; }
template <class T>
Flow cnot(Exec& x, const Inst& in) { wr<T>(x.R, in.d, rd<T>(x.R, in.a) == 0 ? T(1) : T(0)); return Flow::Next; }
// The count is written as a 32-bit value whatever the operand width. std::popcount accepts
// unsigned types only, so T has to be unsigned.
template <class T>
Flow popc(Exec& x, const Inst& in) { wr<std::uint32_t>(x.R, in.d, static_cast<std::uint32_t>(std::popcount(rd<T>(x.R, in.a)))); return Flow::Next; }
// A zero operand yields the full width, 32 or 64, as std::countl_zero defines it. T has to be
// unsigned here as well.
template <class T>
Flow clz(Exec& x, const Inst& in) { wr<std::uint32_t>(x.R, in.d, static_cast<std::uint32_t>(std::countl_zero(rd<T>(x.R, in.a)))); return Flow::Next; }
template <class T>
Flow brev(Exec& x, const Inst& in) {
  T v = rd<T>(x.R, in.a), r = 0;
  // Bits are taken from the bottom of v and pushed into r from the right, so bit 0 ends up at the
  // top after the last round.
  for (unsigned i = 0; i < 8 * sizeof(T); ++i) r = static_cast<T>((r << 1) | ((v >> i) & 1));
  wr<T>(x.R, in.d, r);
  return Flow::Next;
}
// bfe: extract len bits at pos, sign-extending for signed types
template <class T>
Flow bfe(Exec& x, const Inst& in) {
  constexpr unsigned W = 8 * sizeof(T);
  const U<T> a = static_cast<U<T>>(rd<T>(x.R, in.a));
  // Only the low 8 bits of position and length count, so both range from 0 to 255 and can reach
  // past the register width.
  const unsigned pos = rd<std::uint32_t>(x.R, in.b) & 0xFF, len = rd<std::uint32_t>(x.R, in.c) & 0xFF;
  U<T> r = 0;
  if (len != 0) {
    // The sign comes from the top bit of the field, or from the top bit of the register when the
    // field runs past it. Take a = 0xF0, pos = 4, len = 4: msb is 7, the sign bit is 1 and the
    // loop gathers 0xF. An unsigned T returns 15, while a signed one fills the bits above and
    // returns -1.
    const unsigned msb = pos + len - 1 >= W ? W - 1 : pos + len - 1;
    bool sbit = false;
    if constexpr (std::is_signed_v<T>) sbit = (a >> msb) & 1;
    for (unsigned i = 0; i < len && i < W; ++i) {
      bool bit = pos + i < W ? ((a >> (pos + i)) & 1) : sbit;
      if constexpr (std::is_signed_v<T>) if (pos + i > msb) bit = sbit;
      r |= static_cast<U<T>>(bit) << i;
    }
    // The len < W test guards the shift, which would be undefined at the full width; a field that
    // long has no bits left to fill.
    if constexpr (std::is_signed_v<T>) if (sbit && len < W) r |= static_cast<U<T>>(~U<T>(0) << len);
  } else if constexpr (std::is_signed_v<T>) {
    r = 0;
  }
  wr<T>(x.R, in.d, static_cast<T>(r));
  return Flow::Next;
}
// bfi: insert the low len bits of a into b at pos
template <class T>
Flow bfi(Exec& x, const Inst& in) {
  constexpr unsigned W = 8 * sizeof(T);
  const T a = rd<T>(x.R, in.a);
  T b = rd<T>(x.R, in.b);
  // The length is the fourth source operand and therefore sits in v[0] rather than in a, b or c.
  const unsigned pos = rd<std::uint32_t>(x.R, in.c) & 0xFF, len = rd<std::uint32_t>(x.R, in.v[0]) & 0xFF;
  // Bits that would land beyond the register are dropped, and a length of 0 leaves b as it was.
  // With a = 5, b = 0xFF, pos = 4 and len = 4, bits 4 to 7 become 0101 and the result is 0x5F.
  for (unsigned i = 0; i < len && pos + i < W; ++i) {
    const T m = static_cast<T>(T(1) << (pos + i));
    b = static_cast<T>(((a >> i) & 1) ? (b | m) : (b & ~m));
  }
  wr<T>(x.R, in.d, b);
  return Flow::Next;
}
// shf.{l,r}.{wrap,clamp}.b32 d, a, b, c: funnel shift of the 64-bit value b:a
template <bool Left, bool Clamp>
Flow shf(Exec& x, const Inst& in) {
  const std::uint64_t v = (static_cast<std::uint64_t>(rd<std::uint32_t>(x.R, in.b)) << 32) | rd<std::uint32_t>(x.R, in.a);
  std::uint32_t n = rd<std::uint32_t>(x.R, in.c);
  // A clamped amount of 32 is harmless because v has 64 bits: a left shift then returns a and a
  // right shift returns b.
  n = Clamp ? (n > 32 ? 32 : n) : (n & 31);
  // A left shift returns the upper word, so bits leaving the top of a enter b from below. With b =
  // 1, a = 0x80000000 and n = 1 the result is 3.
  const std::uint32_t r = Left ? static_cast<std::uint32_t>((v << n) >> 32) : static_cast<std::uint32_t>(v >> n);
  wr<std::uint32_t>(x.R, in.d, r);
  return Flow::Next;
}
// prmt.b32 (default mode): byte permute of {b, a}
inline Flow prmt(Exec& x, const Inst& in) {
  const std::uint64_t v = (static_cast<std::uint64_t>(rd<std::uint32_t>(x.R, in.b)) << 32) | rd<std::uint32_t>(x.R, in.a);
  const std::uint32_t sel = rd<std::uint32_t>(x.R, in.c);
  std::uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    // One selector nibble per result byte: its low three bits choose byte 0 to 3 of a or 4 to 7
    // for b, and bit 3 replaces the chosen byte by eight copies of its sign. The selector 0x3210
    // returns a unchanged; 0x0123 reverses its bytes.
    const unsigned s = (sel >> (4 * i)) & 0xF;
    std::uint8_t byte = static_cast<std::uint8_t>(v >> (8 * (s & 7)));
    if (s & 8) byte = (byte & 0x80) ? 0xFF : 0x00;
    r |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  wr<std::uint32_t>(x.R, in.d, r);
  return Flow::Next;
}
template <class T>
Flow sad(Exec& x, const Inst& in) {
  const T a = rd<T>(x.R, in.a), b = rd<T>(x.R, in.b);
  // The comparison uses the signedness of T, but the subtraction is unsigned, so a distance too
  // large for a signed T wraps instead of overflowing.
  const T diff = a < b ? static_cast<T>(U<T>(b) - U<T>(a)) : static_cast<T>(U<T>(a) - U<T>(b));
  wr<T>(x.R, in.d, Add<T>::f(diff, rd<T>(x.R, in.c)));
  return Flow::Next;
}

// ---- moves -------------------------------------------------------------------------------
template <class T>
Flow mov(Exec& x, const Inst& in) { wr<T>(x.R, in.d, rd<T>(x.R, in.a)); return Flow::Next; }
// Predicates live in bit 0 of a slot; the mask keeps the stored value at 0 or 1.
inline Flow mov_pred(Exec& x, const Inst& in) { x.R[in.d] = x.R[in.a] & 1; return Flow::Next; }
// pack {lo, hi} of half-width parts; in.aux = part width in bits
inline Flow mov_pack(Exec& x, const Inst& in) {
  const unsigned w = in.aux;
  // A 64-bit part needs its own case, as shifting 1 by 64 is undefined.
  const std::uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
  std::uint64_t r = 0;
  // imm holds the number of parts, with v[0] going to the lowest bits. Two 32-bit parts 1 and 2
  // give 0x0000000200000001. Part width times count must not exceed 64.
  for (unsigned i = 0; i < in.imm; ++i) r |= (x.R[in.v[i]] & mask) << (w * i);
  x.R[in.d] = r;
  return Flow::Next;
}
inline Flow mov_unpack(Exec& x, const Inst& in) {
  const unsigned w = in.aux;
  const std::uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
  // Copying the source first lets one of the destinations be the source register itself.
  const std::uint64_t v = x.R[in.a];
  for (unsigned i = 0; i < in.imm; ++i) x.R[in.v[i]] = (v >> (w * i)) & mask;
  return Flow::Next;
}
inline Flow pred_not(Exec& x, const Inst& in) { x.R[in.d] = (x.R[in.a] & 1) ^ 1; return Flow::Next; }

// selp.T d, a, b, c
template <class T>
Flow selp(Exec& x, const Inst& in) { wr<T>(x.R, in.d, (x.R[in.c] & 1) ? rd<T>(x.R, in.a) : rd<T>(x.R, in.b)); return Flow::Next; }

// cvta: window bases come in imm (added when converting to generic, subtracted back)
template <bool ToGeneric, bool Wide>
Flow cvta(Exec& x, const Inst& in) {
  std::uint64_t v = x.R[in.a];
  // For a generic access to reach its space, imm has to be the same window base that resolve
  // subtracts again.
  v = ToGeneric ? v + static_cast<std::uint64_t>(in.imm) : v - static_cast<std::uint64_t>(in.imm);
  x.R[in.d] = Wide ? v : static_cast<std::uint32_t>(v);
  return Flow::Next;
}

// ---- floating point ------------------------------------------------------------------------
template <class F>
inline F canon(F v) {
  // Host NaNs can differ in sign and payload, so one fixed bit pattern replaces them and results
  // stay reproducible.
  if constexpr (std::is_same_v<F, float>) return v != v ? std::bit_cast<float>(0x7FFFFFFFu) : v;
  else return v != v ? std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull) : v;
}
template <class F>
inline F flush(F v) {
  // .ftz applies to f32 only; f64 subnormals are always kept
  if constexpr (std::is_same_v<F, float>) return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v;
  else return v;
}
template <class F>
inline F saturate(F v) { return v != v ? F(0) : (v < F(0) ? F(0) : (v > F(1) ? F(1) : v)); }

template <class F> struct FAdd { static F f(F a, F b) { return a + b; } };
template <class F> struct FSub { static F f(F a, F b) { return a - b; } };
template <class F> struct FMul { static F f(F a, F b) { return a * b; } };
template <class F> struct FDiv { static F f(F a, F b) { return a / b; } };
// PTX min/max: a NaN operand yields the other operand; -0 orders below +0.
template <class F> struct FMin {
  static F f(F a, F b) {
    if (a != a) return b;
    if (b != b) return a;
    // Equal operands differ only when they are zeros of opposite sign, and == can't tell those
    // apart, so the sign bit decides.
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
  }
};
template <class F> struct FMax {
  static F f(F a, F b) {
    if (a != a) return b;
    if (b != b) return a;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
  }
};

// Rounding: 0 = nearest even (the host default), else an fesetround mode in imm.
struct RoundScope {
  explicit RoundScope(int mode) : mode_(mode) { if (mode_) std::fesetround(mode_); }
  // Goes back to nearest even, not to the mode found on entry, so code outside the scope must run
  // in nearest mode.
  ~RoundScope() { if (mode_) std::fesetround(FE_TONEAREST); }
  int mode_;
};

template <class F, template <class> class Op, bool Ftz, bool Sat, bool Directed>
Flow fbin(Exec& x, const Inst& in) {
  F a = rd<F>(x.R, in.a), b = rd<F>(x.R, in.b);
  // The order is fixed: flush the inputs, compute, flush the result, saturate, then canonicalize.
  // Saturation turns a NaN into 0, so canon no longer sees one when Sat is set.
  if constexpr (Ftz) { a = flush(a); b = flush(b); }
  F r;
  // The braces end the rounding scope right after the operation, before later steps run.
  if constexpr (Directed) { RoundScope s(static_cast<int>(in.imm)); r = Op<F>::f(a, b); }
  else r = Op<F>::f(a, b);
  if constexpr (Ftz) r = flush(r);
  if constexpr (Sat) r = saturate(r);
  wr<F>(x.R, in.d, canon(r));
  return Flow::Next;
}
template <class F, bool Ftz, bool Sat, bool Directed>
Flow ffma(Exec& x, const Inst& in) {
  F a = rd<F>(x.R, in.a), b = rd<F>(x.R, in.b), c = rd<F>(x.R, in.c);
  if constexpr (Ftz) { a = flush(a); b = flush(b); c = flush(c); }
  F r;
  // std::fma rounds once; a separate multiply and add would round twice and could differ in the
  // last bit.
  if constexpr (Directed) { RoundScope s(static_cast<int>(in.imm)); r = std::fma(a, b, c); }
  else r = std::fma(a, b, c);
  if constexpr (Ftz) r = flush(r);
  if constexpr (Sat) r = saturate(r);
  wr<F>(x.R, in.d, canon(r));
  return Flow::Next;
}

// Unary float functions. The approximate instructions are computed with the host's
// correctly rounded or near-correctly rounded functions, inside the ISA's error bounds.
enum class FUn { Abs, Neg, Sqrt, Rcp, Rsqrt, Ex2, Lg2, Sin, Cos, Tanh };
template <class F, FUn K, bool Ftz, bool Directed>
Flow fun(Exec& x, const Inst& in) {
  F a = rd<F>(x.R, in.a);
  // With Ftz a subnormal input counts as zero: the reciprocal of 2^-127 as f32 is infinity instead
  // of 2^127.
  if constexpr (Ftz) a = flush(a);
  F r;
  // Abs and Neg only touch the sign, so they need no rounding scope and pass a NaN's payload
  // through without canon.
  if constexpr (K == FUn::Abs) {
    r = std::fabs(a);
  } else if constexpr (K == FUn::Neg) {
    r = -a;
  } else {
    RoundScope s(Directed ? static_cast<int>(in.imm) : 0);
    if constexpr (K == FUn::Sqrt) r = std::sqrt(a);
    else if constexpr (K == FUn::Rcp) r = F(1) / a;
    else if constexpr (K == FUn::Rsqrt) r = static_cast<F>(1.0 / std::sqrt(static_cast<double>(a)));
    else if constexpr (K == FUn::Ex2) r = std::exp2(a);
    else if constexpr (K == FUn::Lg2) r = std::log2(a);
    else if constexpr (K == FUn::Sin) r = std::sin(a);
    else if constexpr (K == FUn::Cos) r = std::cos(a);
    else r = std::tanh(a);
    r = canon(r);
  }
  if constexpr (Ftz) r = flush(r);
  wr<F>(x.R, in.d, r);
  return Flow::Next;
}
// The operands are swapped on purpose of the instruction's order: a gives the sign and b the
// magnitude, so a = -1 and b = 3 yield -3.
template <class F>
Flow copysign(Exec& x, const Inst& in) { wr<F>(x.R, in.d, std::copysign(rd<F>(x.R, in.b), rd<F>(x.R, in.a))); return Flow::Next; }

// testp.{finite,infinite,number,notanumber,normal,subnormal}; in.aux selects
template <class F>
Flow testp(Exec& x, const Inst& in) {
  const F a = rd<F>(x.R, in.a);
  bool r = false;
  // Zero is neither normal nor subnormal, so cases 4 and 5 both reject it. A selector outside 0 to
  // 5 gives false.
  switch (in.aux) {
    case 0: r = std::isfinite(a); break;
    case 1: r = std::isinf(a); break;
    case 2: r = !std::isnan(a); break;
    case 3: r = std::isnan(a); break;
    case 4: r = std::isnormal(a); break;
    case 5: r = std::fpclassify(a) == FP_SUBNORMAL; break;
  }
  x.R[in.d] = r;
  return Flow::Next;
}

// ---- comparisons -----------------------------------------------------------------------
enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Equ, Neu, Ltu, Leu, Gtu, Geu, Num, Nan };
template <class T, Cmp C, bool Ftz>
inline bool compare(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (Ftz) { a = flush(a); b = flush(b); }
    // True when either operand is NaN. The plain comparisons are then false and the ones ending in
    // u are true.
    const bool un = a != a || b != b;
    switch (C) {
      case Cmp::Eq: return !un && a == b;
      case Cmp::Ne: return !un && a != b;
      case Cmp::Lt: return !un && a < b;
      case Cmp::Le: return !un && a <= b;
      case Cmp::Gt: return !un && a > b;
      case Cmp::Ge: return !un && a >= b;
      case Cmp::Equ: return un || a == b;
      case Cmp::Neu: return un || a != b;
      case Cmp::Ltu: return un || a < b;
      case Cmp::Leu: return un || a <= b;
      case Cmp::Gtu: return un || a > b;
      case Cmp::Geu: return un || a >= b;
      case Cmp::Num: return !un;
      case Cmp::Nan: return un;
    }
  } else {
    switch (C) {
      case Cmp::Eq: return a == b;
      case Cmp::Ne: return a != b;
      case Cmp::Lt: return a < b;
      case Cmp::Le: return a <= b;
      case Cmp::Gt: return a > b;
      case Cmp::Ge: return a >= b;
      default: return false;
    }
  }
  return false;
}
// setp: d = cmp BOOL c, second destination v[0] = !cmp BOOL c.
// aux: 0 none, 1 and, 2 or, 3 xor; imm bit 0: c negated.
template <class T, Cmp C, bool Ftz>
Flow setp(Exec& x, const Inst& in) {
  const bool r = compare<T, C, Ftz>(rd<T>(x.R, in.a), rd<T>(x.R, in.b));
  bool p = r, q = !r;
  if (in.aux) {
    // The combining predicate is read before the writes below, since d or v[0] may name the same
    // slot.
    const bool c = ((x.R[in.c] & 1) != 0) != (in.imm & 1);
    switch (in.aux) {
      // q is combined from the inverted comparison and isn't the inverse of p: with a true
      // comparison and c false, both come out false.
      case 1: p = p && c; q = q && c; break;
      case 2: p = p || c; q = q || c; break;
      default: p = p != c; q = q != c; break;
    }
  }
  x.R[in.d] = p;
  // This write always happens, so v[0] has to name a valid slot even if the instruction has one
  // destination.
  x.R[in.v[0]] = q;
  return Flow::Next;
}

// ---- conversions -------------------------------------------------------------------------
Flow cvt(Exec& x, const Inst& in);  // generic, see ptx_decode.cpp

// ---- control -------------------------------------------------------------------------------
inline Flow bra(Exec&, const Inst&) { return Flow::Jump; }
inline Flow ret(Exec&, const Inst&) { return Flow::Exit; }
inline Flow barrier(Exec&, const Inst&) { return Flow::Barrier; }
inline Flow nop(Exec&, const Inst&) { return Flow::Next; }
inline Flow trap(Exec& x, const Inst&) { x.fault = FaultKind::Trap; return Flow::Fault; }

// ---- memory --------------------------------------------------------------------------------
enum class Space : std::uint8_t { Global, Shared, Local, Param, Generic };

// Returns a host pointer for the whole range, or null if it doesn't fit. The size is compared with
// the space left after addr, because addr + size could wrap. With 16 bytes of shared memory, 4
// bytes at 12 pass and 4 bytes at 14 fail.
template <Space S>
inline std::byte* resolve(Exec& x, std::uint64_t addr, std::uint64_t size, bool write) {
  if constexpr (S == Space::Global) {
    return x.global->translate(addr, size);
  } else if constexpr (S == Space::Shared) {
    return addr < x.shared_size && size <= x.shared_size - addr ? x.shared + addr : nullptr;
  } else if constexpr (S == Space::Local) {
    return addr < x.local_size && size <= x.local_size - addr ? x.local + addr : nullptr;
  } else if constexpr (S == Space::Param) {
    // Parameters are read-only: a write yields null, which st reports as an illegal address.
    return !write && addr < x.param_size && size <= x.param_size - addr ? const_cast<std::byte*>(x.param) + addr : nullptr;
  } else {
    // The unsigned subtraction checks both ends at once, as an address below the window wraps to a
    // huge value. An address inside a window but past the end of its memory gives null and isn't
    // retried as global.
    if (addr - kSharedWindow < kWindowSize) return resolve<Space::Shared>(x, addr - kSharedWindow, size, write);
    if (addr - kLocalWindow < kWindowSize) return resolve<Space::Local>(x, addr - kLocalWindow, size, write);
    if (addr - kParamWindow < kWindowSize) return resolve<Space::Param>(x, addr - kParamWindow, size, write);
    return resolve<Space::Global>(x, addr, size, write);
  }
}

inline Flow fault(Exec& x, std::uint64_t addr, FaultKind k) {
  x.fault = k;
  x.fault_address = addr;
  return Flow::Fault;
}

// ld: Size bytes per element, N elements (vector), sign extension for signed types.
template <Space S, unsigned Size, bool Signed, unsigned N>
Flow ld(Exec& x, const Inst& in) {
  const std::uint64_t addr = x.R[in.a] + static_cast<std::uint64_t>(in.imm);
  // The mask works only if Size * N is a power of two. A vector must be aligned to its total size:
  // four 4-byte elements at 0x1008 fault.
  if (addr & (Size * N - 1)) return fault(x, addr, FaultKind::Misaligned);
  const std::byte* p = resolve<S>(x, addr, Size * N, false);
  if (!p) return fault(x, addr, FaultKind::IllegalAddress);
  for (unsigned i = 0; i < N; ++i) {
    std::uint64_t v = 0;
    std::memcpy(&v, p + i * Size, Size);
    if constexpr (Signed && Size < 8) {
      // The shift pair extends the sign over the whole slot: a byte 0x80 becomes
      // 0xFFFFFFFFFFFFFF80. Narrower readers cut it down again in rd.
      constexpr unsigned sh = 64 - 8 * Size;
      v = static_cast<std::uint64_t>(static_cast<std::int64_t>(v << sh) >> sh);
    }
    x.R[N == 1 ? in.d : in.v[i]] = v;
  }
  return Flow::Next;
}
template <Space S, unsigned Size, unsigned N>
Flow st(Exec& x, const Inst& in) {
  const std::uint64_t addr = x.R[in.a] + static_cast<std::uint64_t>(in.imm);
  if (addr & (Size * N - 1)) return fault(x, addr, FaultKind::Misaligned);
  // The full vector is checked before the first copy, so a faulting store leaves memory unchanged.
  std::byte* p = resolve<S>(x, addr, Size * N, true);
  if (!p) return fault(x, addr, FaultKind::IllegalAddress);
  for (unsigned i = 0; i < N; ++i) std::memcpy(p + i * Size, &x.R[N == 1 ? in.b : in.v[i]], Size);
  return Flow::Next;
}

}  // namespace cuda_standin::ops
