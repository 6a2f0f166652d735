#pragma once
// Identities of kernels and element types in the per-device kernel caches of both
// backends: 128 bits as two words, derived from fixed names so no table of magic
// numbers has to be kept apart.
#include <cstdint>
#include <string_view>

namespace dravent_core::domain {

struct Identity128 {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const Identity128&) const = default;
};

// FNV-1a over the bytes of a name.
constexpr std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The one f32 element identity, the same in both backends:
// {"element0", fnv1a64("f32") = 0xdd635018ff703544}.
inline constexpr Identity128 kF32ElementId{0x656c656d656e7430ull /* "element0" */, fnv1a64("f32")};
static_assert(kF32ElementId.second == 0xdd635018ff703544ull);

}  // namespace dravent_core::domain
