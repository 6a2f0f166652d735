#pragma once
// The binary extent of an f32 row's entries read off their bit fields: the exponent of the
// least significant bit among its non-zero entries and that of its largest magnitude's
// leading bit plus one, as exact eliminations need them to scale a row to integers. Eight
// entries at a time on AVX2; `row_bits` chooses the path. Every path gives the same answer.
#include <cstdint>
#include <optional>
#include <utility>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::elimination {

// Row_bits' two exponents of the entries `begin` … `end` − 1 folded into `low` and `high`,
// from the bit fields (frexp's and ldexp's calls would cost more than the rest of a pass).
void fold_row_bits(const float* row, std::uint64_t begin, std::uint64_t end, int& low, int& high);

// The same, eight entries at a time: a significand's trailing zeros and its bit width are
// read off the exponent fields of its lowest set bit and of itself, converted to f32 (both
// below 2^24, so exactly).
PAVIK_TARGET_AVX2_FMA void fold_row_bits_avx2(const float* row, std::uint64_t n, int& low, int& high);

// The exponent of the least significant bit of the row's non-zero entries, and that of
// its largest magnitude's leading bit plus one (frexp's); nothing for a zero row.
std::optional<std::pair<int, int>> row_bits(const float* row, std::uint64_t n);

}  // namespace pavik_simd_core::elimination
