#pragma once
// The processor-feature word: which vector instruction sets the processor has and
// the operating system saves the register state of. Detected once per process on
// first read and cached in a relaxed atomic word; the SIMD kernels read it at every
// call to choose their code path.
#include <cstdint>

namespace platform {

inline constexpr std::uint64_t kCpuAvx512f = std::uint64_t{1} << 0;
inline constexpr std::uint64_t kCpuAvx2 = std::uint64_t{1} << 1;
inline constexpr std::uint64_t kCpuFma = std::uint64_t{1} << 2;
// Keeps a detected word non-zero, so 0 can mean "not yet detected".
inline constexpr std::uint64_t kCpuFeaturesDetected = std::uint64_t{1} << 63;

// Runs the detection (CPUID leaves 1 and 7, XGETBV) and returns the word, marker
// bit included. Does not touch the cached word.
std::uint64_t detect_cpu_features();

// The cached word; the first read (or a read racing it) runs the detection. Every
// racing thread stores the same value.
std::uint64_t cpu_feature_word();

inline bool cpu_has_avx512f(std::uint64_t word) { return (word & kCpuAvx512f) != 0; }
inline bool cpu_has_avx2(std::uint64_t word) { return (word & kCpuAvx2) != 0; }
inline bool cpu_has_fma(std::uint64_t word) { return (word & kCpuFma) != 0; }

// Test support: restricts the cached word to the detected features that are also in
// `keep` (so a test can force the AVX2 or portable path on a larger processor; it can
// never switch on a feature the processor lacks). `restore_cpu_features` goes back
// to the plain detected word. Not for concurrent use with running kernels.
void restrict_cpu_features_for_testing(std::uint64_t keep);
void restore_cpu_features();

}  // namespace platform
