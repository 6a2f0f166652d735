#pragma once
// Call stacks stored once each, reference counted, in 64 locked shards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ossary::prof {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr unsigned kInternerShards = 64;
inline constexpr unsigned kStackIdIndexBits = 26;

// (shard << 26) | entry index.
struct StackId {
  u32 value = 0;
  friend bool operator==(StackId, StackId) = default;
};
std::string debug_string(StackId id);  // "StackId(n)"

// The SplitMix64 output function.
u64 splitmix64_mix(u64 x);
// Hash of a stack: mix(count) * golden ratio, then h = h * 109 ^ byte over every byte
// of the frames, little-endian.
u64 stack_hash(const u64* frames, std::size_t count);

// The id of the stack, adding one reference (a new entry starts at one).
StackId stack_intern(const u64* frames, std::size_t count);
// Drops one reference; the last one frees the slot for reuse. Unknown ids are ignored.
void stack_release(StackId id);
// The reference count of a live entry, nothing for an empty or unknown slot.
std::optional<u64> stack_ref_count(StackId id);

}  // namespace ossary::prof
