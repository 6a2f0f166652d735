#include "base/alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace {

std::string refusal(auto&& call) {
  try {
    call();
  } catch (const base::AllocationRefused& e) {
    // Still a bad_alloc for every other handler, with the same text.
    const std::bad_alloc& plain = e;
    EXPECT_EQ(std::string(plain.what()), e.message());
    return e.message();
  }
  return "not refused";
}

TEST(LabelledAllocation, RefusalsNameTheRequest) {
  // A count beyond max_size is refused before the allocator is asked; the byte count
  // is exact past 2^64.
  EXPECT_EQ(refusal([] { base::labelled_vector<std::uint64_t>(std::uint64_t{1} << 61, 0, "the pointers"); }),
            "cannot allocate 18446744073709551616 bytes for the pointers");
  EXPECT_EQ(refusal([] { base::labelled_vector<float>(UINT64_MAX, 0.0f, "the Q factor"); }),
            "cannot allocate 73786976294838206460 bytes for the Q factor");
  // What the allocator or a container refuses inside `make` is named the same way.
  EXPECT_EQ(refusal([] { base::allocate_labelled(3, 4, "x", []() -> int { throw std::bad_alloc(); }); }),
            "cannot allocate 12 bytes for x");
  EXPECT_EQ(refusal([] { base::allocate_labelled(5, 8, "y", []() -> int { throw std::length_error("n"); }); }),
            "cannot allocate 40 bytes for y");
  // An inner refusal keeps its own, more precise label.
  EXPECT_EQ(refusal([] {
              base::allocate_labelled(1, 1, "outer", []() -> int { throw base::AllocationRefused(2, 2, "inner"); });
            }),
            "cannot allocate 4 bytes for inner");
}

TEST(LabelledAllocation, GrantedRequestsPassThrough) {
  EXPECT_EQ(base::labelled_vector<float>(3, 1.5f, "v"), std::vector<float>(3, 1.5f));
  EXPECT_EQ(base::allocate_labelled(1, 4, "v", [] { return 7; }), 7);
}

}  // namespace
