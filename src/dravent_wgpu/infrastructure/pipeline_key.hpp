#pragma once
// The key of the per-device pipeline cache. It lives beside the device context,
// which owns the cache; the kernel identities and the getters are in
// application/pipeline.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravent_core/domain/kernel_identity.hpp"
#include "quelt_sync/siphash.hpp"

namespace dravent_wgpu::infrastructure {

using dravent_core::domain::fnv1a64;
using dravent_core::domain::Identity128;
using dravent_core::domain::kF32ElementId;

// The identity of a kernel variant (a template plus the fixed texts in its holes).
constexpr Identity128 kernel_identity(std::string_view variant_name) {
  return Identity128{0x647261762d6b726eull /* "drav-krn" */, fnv1a64(variant_name)};
}


struct PipelineKey {
  Identity128 kernel_id;
  Identity128 element_id = kF32ElementId;
  std::uint32_t parameter = 0;
  bool operator==(const PipelineKey&) const = default;
};

// The 20 bytes hashed for a key: the second word of each identity, then the
// parameter, all little-endian. Equality still compares every field.
inline std::array<std::byte, 20> pipeline_key_hash_input(const PipelineKey& k) {
  std::array<std::byte, 20> out{};
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
  };
  put(0, k.kernel_id.second, 8);
  put(8, k.element_id.second, 8);
  put(16, k.parameter, 4);
  return out;
}

// The map's hashing hook (found by argument-dependent lookup).
inline void hash_input(quelt_sync::SipHasher13& h, const PipelineKey& k) {
  const auto bytes = pipeline_key_hash_input(k);
  h.write(bytes.data(), bytes.size());
}

}  // namespace dravent_wgpu::infrastructure
