#include "pavik_simd_core/vec/aligned.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/stop.hpp"
#include "ossary/ossary.hpp"

namespace pavik_simd_core::vec {

namespace {

constexpr std::uint32_t kAlign = 64;
constexpr std::uint64_t kCapacityLimit = std::uint64_t{1} << 62;      // 4n must fit in 64 bits
constexpr std::uint64_t kMaxRequestBytes = std::uint64_t{1} << 63;     // largest size + align

// Placeholder of an empty vector: non-null, f32-aligned, never dereferenced.
float* empty_placeholder() { return reinterpret_cast<float*>(std::uintptr_t{alignof(float)}); }

// The byte size of a (capacity, alignment) request, or a stop when it cannot form one.
std::uint64_t request_bytes(std::uint64_t cap, std::uint64_t align) {
  if (cap >= kCapacityLimit) base::stop("Capacity overflow");
  const std::uint64_t bytes = cap * sizeof(float);
  const bool power_of_two = align != 0 && (align & (align - 1)) == 0;
  if (!power_of_two || align > kMaxRequestBytes || bytes > kMaxRequestBytes - align)
    base::stop("align is power-of-2, size validated by checked_mul: LayoutError");
  return bytes;
}

// The out-of-memory handler: the allocator could not serve a request the process
// depends on, so it ends here.
[[noreturn]] void handle_alloc_error(std::uint64_t bytes, std::uint64_t align) {
  std::fprintf(stderr, "memory allocation of %llu bytes (alignment %llu) failed\n",
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(align));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

AlignedVec::AlignedVec(AlignedVec&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      len(std::exchange(other.len, 0)),
      cap(std::exchange(other.cap, 0)),
      align(other.align) {}

AlignedVec& AlignedVec::operator=(AlignedVec&& other) noexcept {
  if (this != &other) {
    aligned_vec_drop(*this);
    data = std::exchange(other.data, nullptr);
    len = std::exchange(other.len, 0);
    cap = std::exchange(other.cap, 0);
    align = other.align;
  }
  return *this;
}

AlignedVec::~AlignedVec() { aligned_vec_drop(*this); }

AlignedVec aligned_vec_allocate(std::uint64_t n) {
  AlignedVec v;
  v.align = kAlign;
  if (n == 0) {
    v.data = empty_placeholder();
    return v;
  }
  const std::uint64_t bytes = request_bytes(n, kAlign);
  void* block = ossary::ossary_alloc_aligned(bytes, kAlign);
  if (block == nullptr) handle_alloc_error(bytes, kAlign);
  v.data = static_cast<float*>(block);
  v.cap = n;
  return v;
}

void aligned_vec_drop(AlignedVec& v) {
  if (v.data == nullptr || v.cap == 0) return;
  float* block = v.data;
  const std::uint64_t cap = v.cap;
  const std::uint64_t align = v.align;
  // Cleared first, so that a second drop (or one after a stop below) does nothing.
  v.data = nullptr;
  v.len = 0;
  v.cap = 0;
  const std::uint64_t bytes = request_bytes(cap, align);
  ossary::ossary_deallocate(block, align, bytes);
}

}  // namespace pavik_simd_core::vec
