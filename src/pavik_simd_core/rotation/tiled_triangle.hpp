#pragma once
// The upper triangle of a symmetric matrix in 4 × 4 tiles for AVX-512F: where an entry lies,
// and the strips of sixteen entries of a row or a column read and written in ascending
// order. Inline, as a rotation's loops over the tiles call them for every block.
#include <array>
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::rotation {


// The AVX-512 path holds W's upper triangle in 4 × 4 tiles, one cache line each: tile
// (I, K), K ≥ I, holds rows 4I … 4I+3 and columns 4K … 4K+3, tiles (I, 0 …) `ld` lines
// apart. Sixteen rows of a column, or sixteen columns of a row, from a multiple of 16
// then lie in four whole lines, a quarter of which they use, where the plain rows
// spread a column over sixteen lines. Inside tile (I, K), entry (i, k) sits at
// 4·((i + K) mod 4) + (k + I) mod 4: a row's four entries share one 16-byte quarter,
// turned by the tile's place, so that the four tiles along a column (or along a row)
// keep its entries in four different positions each. Two two-source permutes and a
// blend then put a block's four lines in order along the strip, and one permute and
// four masked stores put it back.
inline std::uint64_t tile_stride(std::uint64_t n) {
  // Whole groups of four tiles (a row's blocks of sixteen columns read four), and one
  // tile more, so that a column's tiles do not all fall into the same few cache sets.
  return ((n + 3) / 4 + 3) / 4 * 4 + 1;
}

inline std::uint64_t tiled_offset(std::uint64_t ld, std::uint64_t i, std::uint64_t k) {
  const std::uint64_t ti = i / 4;
  const std::uint64_t tk = k / 4;
  return (ti * ld + tk) * 16 + 4 * ((i + tk) % 4) + (k + ti) % 4;
}

// Sixteen entries of row or column x from a multiple of 16 in the tiled layout: the
// positions of tile t's entries in its line, the permutations from the lines to
// ascending order along the strip (lanes 0–7 from tiles 0 and 1, lanes 8–15 from
// tiles 2 and 3) and back, and the distance between its tiles.
//
// A block reads and writes its four lines whole, also where the strip leaves the
// triangle (lanes past the diagonal or past n): those lines lie in the allocation, the
// ones left of the diagonal only within the diagonal's group of four tiles, and every
// entry that is not rotated is stored back as it was read.
struct Strip {
  __m512i to_order;
  __m512i to_lines;
  __mmask16 part[4];
  std::uint64_t step;
};

// The permutations and parts of a strip depend on x mod 16 alone: one table of them
// for columns and one for rows.
struct StripShape {
  std::int32_t to_order[16];
  std::int32_t to_lines[16];
  std::uint16_t part[4];
};

constexpr StripShape strip_shape(unsigned x, bool column) {
  StripShape shape{};
  const unsigned g = (x / 4) % 4;
  const unsigned e = x % 4;
  for (unsigned l = 0; l < 16; ++l) {
    const unsigned hi = l / 4;
    const unsigned lo = l % 4;
    // Row 4t + r of a column's block lies in quarter (r + g) mod 4 of tile t, at place
    // (e + t) mod 4; column 4u + c of a row's block in quarter (e + u) mod 4 of tile u,
    // at place (c + g) mod 4. Lanes 0–7 read tiles 0 and 1, lanes 8–15 tiles 2 and 3.
    const unsigned line = column ? 4 * ((lo + g) % 4) + (hi + e) % 4 : 4 * ((hi + e) % 4) + (lo + g) % 4;
    shape.to_order[l] = std::int32_t(16 * (hi % 2) + line);
    shape.to_lines[line] = std::int32_t(l);
  }
  for (unsigned t = 0; t < 4; ++t)
    shape.part[t] = std::uint16_t(column ? 0x1111u << ((e + t) % 4) : 0xFu << (4 * ((e + t) % 4)));
  return shape;
}

inline constexpr auto kStripShapes = [] {
  std::array<std::array<StripShape, 16>, 2> shapes{};
  for (unsigned x = 0; x < 16; ++x) {
    shapes[0][x] = strip_shape(x, false);
    shapes[1][x] = strip_shape(x, true);
  }
  return shapes;
}();

PAVIK_TARGET_AVX512 inline Strip make_strip(std::uint64_t x, bool column, std::uint64_t ld) {
  const StripShape& shape = kStripShapes[column][x % 16];
  Strip s;
  s.to_order = _mm512_loadu_si512(shape.to_order);
  s.to_lines = _mm512_loadu_si512(shape.to_lines);
  for (unsigned t = 0; t < 4; ++t) s.part[t] = __mmask16(shape.part[t]);
  s.step = column ? ld * 16 : 16;
  return s;
}

// A block of a strip in ascending order.
PAVIK_TARGET_AVX512 inline __m512 load_strip(const Strip& s, const float* first) {
  const __m512 t01 = _mm512_permutex2var_ps(_mm512_load_ps(first), s.to_order, _mm512_load_ps(first + s.step));
  const __m512 t23 =
      _mm512_permutex2var_ps(_mm512_load_ps(first + 2 * s.step), s.to_order, _mm512_load_ps(first + 3 * s.step));
  return _mm512_mask_blend_ps(__mmask16(0xFF00), t01, t23);
}

PAVIK_TARGET_AVX512 inline void store_strip(const Strip& s, float* first, __m512 v) {
  const __m512 lines = _mm512_maskz_permutexvar_ps(__mmask16(0xFFFF), s.to_lines, v);
  for (unsigned t = 0; t < 4; ++t) _mm512_mask_store_ps(first + t * s.step, s.part[t], lines);
}

}  // namespace pavik_simd_core::rotation
