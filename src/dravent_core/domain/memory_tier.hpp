#pragma once
// The placement tiers of device memory, shared by both backends.
#include <cstdint>
#include <string_view>

namespace dravent_core::domain {

enum class MemoryTier : std::uint8_t { Dram, Hbm, Gddr, HostPinned, Device, Persistent, Registers, SharedMem };

std::string_view to_string(MemoryTier tier);

}  // namespace dravent_core::domain
