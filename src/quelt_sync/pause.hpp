#pragma once
// The spin-wait hint of the processor, used by the busy-wait loops of the locks.

namespace quelt_sync::detail {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace quelt_sync::detail
