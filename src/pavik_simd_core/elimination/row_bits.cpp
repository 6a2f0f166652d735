/*
 * Finds how far a row's set bits reach by integer work on the float patterns, folding each
 * non-zero entry's lowest and highest bit into a running minimum and maximum. row_bits starts the
 * pair at the opposite int limits, runs one fold and reads an untouched `high` as a row without
 * non-zero entries. The AVX2 fold passes its last entries to the scalar one, so the two must agree
 * on each entry.
 */
#include "pavik_simd_core/elimination/row_bits.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace pavik_simd_core::elimination {

void fold_row_bits(const float* row, std::uint64_t begin, std::uint64_t end, int& low, int& high) {
  for (std::uint64_t c = begin; c < end; ++c) {
    // Dropping the sign makes -0 count as zero. Zeros must be skipped, since they have no lowest
    // set bit and would still pull `low` down.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(row[c]) & 0x7FFFFFFFu;
    if (bits == 0) continue;
    const int field = static_cast<int>(bits >> 23);
    const std::uint32_t significand = field == 0 ? bits : (bits & 0x7FFFFFu) | 0x800000u;
    // For 6.0f the field is 129, so the unit is -21; the significand 0xC00000 has 22 trailing
    // zeros and width 24, giving low 1 and high 3, as 6 = 3 * 2^1 and 6 < 2^3.
    const int unit = field == 0 ? -149 : field - 150;  // the exponent of the significand's last bit
    low = std::min(low, unit + std::countr_zero(significand));
    high = std::max(high, unit + static_cast<int>(std::bit_width(significand)));
  }
}

PAVIK_TARGET_AVX2_FMA void fold_row_bits_avx2(const float* row, std::uint64_t n, int& low, int& high) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF), fraction = _mm256_set1_epi32(0x7FFFFF),
                hidden = _mm256_set1_epi32(0x800000), zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  __m256i lows = _mm256_set1_epi32(std::numeric_limits<int>::max());
  __m256i highs = _mm256_set1_epi32(std::numeric_limits<int>::min());
  std::uint64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256i bits =
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c)), magnitude);
    const __m256i field = _mm256_srli_epi32(bits, 23);
    const __m256i subnormal = _mm256_cmpeq_epi32(field, zero);
    const __m256i significand =
        _mm256_blendv_epi8(_mm256_or_si256(_mm256_and_si256(bits, fraction), hidden), bits, subnormal);
    // Raising field 0 to 1 gives subnormals the unit -149 without a branch.
    const __m256i unit = _mm256_sub_epi32(_mm256_max_epi32(field, one), _mm256_set1_epi32(150));
    // s & -s leaves only the lowest set bit, 2^k, whose float form has the exponent field 127 + k.
    const __m256i lowest = _mm256_and_si256(significand, _mm256_sub_epi32(zero, significand));
    const __m256i trailing = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23), _mm256_set1_epi32(127));
    // A significand of width w lies in [2^(w-1), 2^w), so its float form has the field 126 + w.
    const __m256i width = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(significand)), 23), _mm256_set1_epi32(126));
    // Zero lanes yield meaningless exponents, so they are replaced by the values that leave a
    // minimum and a maximum unchanged.
    const __m256i absent = _mm256_cmpeq_epi32(bits, zero);
    lows = _mm256_min_epi32(
        lows, _mm256_blendv_epi8(_mm256_add_epi32(unit, trailing), _mm256_set1_epi32(std::numeric_limits<int>::max()),
                                 absent));
    highs = _mm256_max_epi32(
        highs, _mm256_blendv_epi8(_mm256_add_epi32(unit, width), _mm256_set1_epi32(std::numeric_limits<int>::min()),
                                  absent));
  }
  alignas(32) int l[8], h[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), lows);
  _mm256_store_si256(reinterpret_cast<__m256i*>(h), highs);
  for (int i = 0; i < 8; ++i) {
    low = std::min(low, l[i]);
    high = std::max(high, h[i]);
  }
  fold_row_bits(row, c, n, low, high);
}

std::optional<std::pair<int, int>> row_bits(const float* row, std::uint64_t n) {
  int low = std::numeric_limits<int>::max(), high = std::numeric_limits<int>::min();
  if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
    fold_row_bits_avx2(row, n, low, high);
  else
    fold_row_bits(row, 0, n, low, high);
  // The smallest subnormal already raises `high` to -148, so this value remains only for a zero or
  // empty row.
  if (high == std::numeric_limits<int>::min()) return std::nullopt;
  return std::pair{low, high};
}

}  // namespace pavik_simd_core::elimination
