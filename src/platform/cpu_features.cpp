#include "platform/cpu_features.hpp"

#include <atomic>

#include <cpuid.h>

namespace platform {

namespace {

std::atomic<std::uint64_t> g_feature_word{0};

struct CpuidRegs {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs cpuid(unsigned leaf, unsigned subleaf) {
  CpuidRegs r;
  if (!__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx)) return CpuidRegs{};
  return r;
}

// XCR0, the register states the operating system saves on a context switch. Only
// valid when OSXSAVE is reported; the caller checks that first.
std::uint64_t read_xcr0() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

bool bit(unsigned reg, unsigned n) { return ((reg >> n) & 1u) != 0; }

}  // namespace

std::uint64_t detect_cpu_features() {
  std::uint64_t word = kCpuFeaturesDetected;
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) return word;
  CpuidRegs l1 = cpuid(1, 0);
  CpuidRegs l7 = max_leaf >= 7 ? cpuid(7, 0) : CpuidRegs{};

  bool xsave = bit(l1.ecx, 26) && bit(l1.ecx, 27);
  std::uint64_t xcr0 = xsave ? read_xcr0() : 0;
  // SSE and AVX state (bits 1, 2); AVX-512 needs opmask and both upper ZMM states too.
  bool avx_state = xsave && (xcr0 & 0x6) == 0x6;
  bool zmm_state = avx_state && (xcr0 & 0xE0) == 0xE0;
  bool fma = bit(l1.ecx, 12);
  bool f16c = bit(l1.ecx, 29);

  if (bit(l7.ebx, 16) && zmm_state && fma && f16c) word |= kCpuAvx512f;
  if (bit(l7.ebx, 5) && avx_state) word |= kCpuAvx2;
  if (fma && avx_state) word |= kCpuFma;
  return word;
}

std::uint64_t cpu_feature_word() {
  std::uint64_t w = g_feature_word.load(std::memory_order_relaxed);
  if (w != 0) return w;
  w = detect_cpu_features();
  g_feature_word.store(w, std::memory_order_relaxed);
  return w;
}

void restrict_cpu_features_for_testing(std::uint64_t keep) {
  g_feature_word.store(detect_cpu_features() & (keep | kCpuFeaturesDetected), std::memory_order_relaxed);
}

void restore_cpu_features() { g_feature_word.store(detect_cpu_features(), std::memory_order_relaxed); }

}  // namespace platform
