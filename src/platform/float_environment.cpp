#include "platform/float_environment.hpp"

namespace platform {
namespace {

// MXCSR's flush-to-zero bit; it governs the SSE, AVX and AVX-512 arithmetic alike.
constexpr std::uint32_t kFlushToZero = 0x8000u;

}  // namespace

FlushSubnormalResults::FlushSubnormalResults(bool active) : saved_(__builtin_ia32_stmxcsr()), active_(active) {
  if (active_) __builtin_ia32_ldmxcsr(saved_ | kFlushToZero);
}

FlushSubnormalResults::~FlushSubnormalResults() {
  if (active_) __builtin_ia32_ldmxcsr(saved_);
}

}  // namespace platform
