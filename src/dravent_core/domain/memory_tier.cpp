/*
 * Gives each memory tier a fixed name, spelled like its enumerator; the views refer to string
 * literals and so never dangle.
 */
#include "dravent_core/domain/memory_tier.hpp"

#include "base/stop.hpp"

namespace dravent_core::domain {

std::string_view to_string(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::Dram: return "Dram";
    case MemoryTier::Hbm: return "Hbm";
    case MemoryTier::Gddr: return "Gddr";
    case MemoryTier::HostPinned: return "HostPinned";
    case MemoryTier::Device: return "Device";
    case MemoryTier::Persistent: return "Persistent";
    case MemoryTier::Registers: return "Registers";
    case MemoryTier::SharedMem: return "SharedMem";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  base::stop("invariant: memory tier is one of its eight values");
}

}  // namespace dravent_core::domain
