#include "base/alloc.hpp"

#include <fmt/format.h>

namespace base {

AllocationRefused::AllocationRefused(std::uint64_t count, std::uint64_t element_size, std::string_view what)
    // The product in 128 bits: a request past 2^64 bytes is still named exactly.
    : message_(fmt::format("cannot allocate {0} bytes for {1}",
                           static_cast<unsigned __int128>(count) * element_size, what)) {}

}  // namespace base
