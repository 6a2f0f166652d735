/*
 * Maps anonymous memory on allocator-sized boundaries by reserving too much and trimming, and
 * gives it back whole or page by page.
 */
#include "platform/vmem.hpp"

#include <sys/mman.h>

namespace platform {

namespace {

constexpr std::uintptr_t kSystemPage = 4096;

// Works only when `to` is a power of two, and wraps if v is within to - 1 of the maximum.
std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) & ~(to - 1); }

}  // namespace

void* vm_reserve_commit(std::size_t size) {
  if (size == 0) return nullptr;
  // mmap only guarantees the system page; over-reserve by the granularity and trim
  // both ends so the mapping that remains starts on a granularity boundary.
  const std::size_t slack = kVmReserveGranularity - kSystemPage;
  // Leaves room for both the slack and the page rounding, so raw_len cannot wrap to a small
  // number.
  if (size > SIZE_MAX - slack - kSystemPage) return nullptr;
  const std::size_t raw_len = round_up(size, kSystemPage) + slack;
  void* raw = ::mmap(nullptr, raw_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto raw_start = reinterpret_cast<std::uintptr_t>(raw);
  // For size 5000, raw_len is 0x11000. If raw_start ends in 0x3000, start ends in 0x10000 and end
  // in 0x12000, so 0xD000 bytes are cut in front and 0x2000 behind.
  const std::uintptr_t start = round_up(raw_start, kVmReserveGranularity);
  const std::uintptr_t end = start + round_up(size, kSystemPage);
  const std::uintptr_t raw_end = raw_start + raw_len;
  if (start > raw_start) ::munmap(raw, start - raw_start);
  if (raw_end > end) ::munmap(reinterpret_cast<void*>(end), raw_end - end);
  return reinterpret_cast<void*>(start);
}

bool vm_release(void* base, std::size_t size) {
  if (base == nullptr || size == 0) return false;
  return ::munmap(base, size) == 0;
}

bool vm_decommit(void* addr, std::size_t len) {
  if (addr == nullptr || len == 0) return false;
  return ::madvise(addr, len, MADV_DONTNEED) == 0;
}

}  // namespace platform
