#pragma once
// Virtual memory for the allocator: read-write anonymous mappings, released whole,
// with ranges that can be handed back to the OS while staying mapped.
#include <cstddef>
#include <cstdint>

namespace platform {

// Every reservation starts on a multiple of this, as the allocator's layouts assume.
inline constexpr std::size_t kVmReserveGranularity = std::size_t{64} << 10;

// Reserves and commits `size` bytes (zero-filled, read-write) starting on a
// kVmReserveGranularity boundary. Null when the system refuses or size is 0.
void* vm_reserve_commit(std::size_t size);

// Unmaps a reservation made by vm_reserve_commit; `size` is the size it was made with.
bool vm_release(void* base, std::size_t size);

// Drops the physical pages of [addr, addr + len); the range stays mapped and reads as
// zeros afterwards. addr and len must be multiples of the system page size.
bool vm_decommit(void* addr, std::size_t len);

}  // namespace platform
