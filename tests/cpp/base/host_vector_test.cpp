#include "base/host_vector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Hands out memory full of 0xA5 bytes, so whatever a container writes on its own shows.
template <typename T>
struct PoisonedAllocator {
  using value_type = T;
  PoisonedAllocator() = default;
  template <typename U>
  PoisonedAllocator(const PoisonedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::memset(static_cast<void*>(p), 0xA5, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const PoisonedAllocator&, const PoisonedAllocator&) { return true; }
};

template <typename T>
using PoisonedVector = std::vector<T, base::DefaultInitAllocator<T, PoisonedAllocator<T>>>;

bool all_poison(const void* p, std::size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + bytes, [](unsigned char c) { return c == 0xA5; });
}

TEST(HostVector, SizingLeavesTrivialElementsUnwritten) {
  PoisonedVector<float> grown;
  grown.resize(1000);
  EXPECT_TRUE(all_poison(grown.data(), 1000 * sizeof(float)));

  PoisonedVector<std::uint32_t> sized(37);
  EXPECT_TRUE(all_poison(sized.data(), 37 * sizeof(std::uint32_t)));

  // Growing again keeps what is there and leaves only the new tail unwritten.
  grown[0] = 1.5f;
  grown[999] = 2.5f;
  grown.resize(5000);
  EXPECT_EQ(grown[0], 1.5f);
  EXPECT_EQ(grown[999], 2.5f);
  EXPECT_TRUE(all_poison(grown.data() + 1000, 4000 * sizeof(float)));
}

TEST(HostVector, ExplicitValuesAndClassTypesStillInitialise) {
  PoisonedVector<float> filled(8, 0.0f);
  EXPECT_TRUE(std::all_of(filled.begin(), filled.end(), [](float v) { return v == 0.0f; }));
  filled.resize(12, -1.0f);
  filled.push_back(3.0f);
  filled.insert(filled.begin(), 2, 7.0f);
  ASSERT_EQ(filled.size(), 15u);
  EXPECT_EQ(filled[0], 7.0f);
  EXPECT_EQ(filled[2], 0.0f);
  EXPECT_EQ(filled[13], -1.0f);
  EXPECT_EQ(filled[14], 3.0f);

  // A class type is default-constructed, which runs its constructor.
  PoisonedVector<std::string> names(3);
  for (const std::string& s : names) EXPECT_TRUE(s.empty());

  // The alias over the standard allocator copies and moves like any vector.
  base::HostVector<float> a(4, 2.0f);
  base::HostVector<float> b = a;
  base::HostVector<float> c = std::move(a);
  EXPECT_EQ(b, c);
  EXPECT_EQ(std::vector<float>(c.begin(), c.end()), std::vector<float>(4, 2.0f));
}

}  // namespace
