// The vectors path of the SVD and the pseudo-inverse of a tall or wide m × n matrix
// keep to O(m·n) memory: no single allocation of the call reaches m·n + 1 values, so
// no square of the long side (m² ≫ m·n here) is ever made, the transposition of a wide
// input included. The probe is this executable's own global operator new, which
// records the largest request while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "nusk_ops/application/linalg/svd/pinv.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"
#include "svd_support.hpp"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};

void* probed_alloc_or_null(std::size_t size) {
  if (g_armed.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* probed_alloc(std::size_t size) {
  if (void* p = probed_alloc_or_null(size)) return p;
  throw std::bad_alloc();
}

// The largest single allocation `run` makes.
template <typename Run>
std::size_t largest_allocation(Run run) {
  g_largest.store(0);
  g_armed.store(true);
  run();
  g_armed.store(false);
  return g_largest.load();
}

}  // namespace

void* operator new(std::size_t size) { return probed_alloc(size); }
void* operator new[](std::size_t size) { return probed_alloc(size); }
// The nothrow forms too (std::stable_sort's buffer uses them): they are requests of the call
// as well, and their memory reaches the deletes below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return probed_alloc_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return probed_alloc_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace svd_test;
namespace la = nusk_ops::application::linalg;

TEST(SvdMemory, TallAndWideInputsAllocateNoSquareOfTheLongSide) {
  struct Case {
    std::uint64_t m, n;
  };
  for (const Case c : {Case{3000, 3}, Case{3, 3000}, Case{1000, 16}}) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n));
    const std::vector<float> a = simd_test::random_values(c.m * c.n, 11);
    const std::size_t limit = c.m * c.n * sizeof(float);
    bool ok = false;
    EXPECT_LE(largest_allocation([&] { ok = la::svd::svd_decompose(view_of(a, c.m, c.n)).has_value(); }), limit);
    EXPECT_TRUE(ok);
    EXPECT_LE(largest_allocation([&] { ok = la::svd::svd_pseudoinverse(view_of(a, c.m, c.n)).has_value(); }), limit);
    EXPECT_TRUE(ok);
  }
}

}  // namespace
