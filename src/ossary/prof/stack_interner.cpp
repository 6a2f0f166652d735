/*
 * Interns call stacks: stack_intern hashes the frames, takes a shard from the hash and returns an
 * id that packs the shard number with a slot index. Each shard keeps, under its own mutex, the
 * slots, a list of freed slots and a hash index from frames to id; a slot and its index key share
 * one frames vector. These change together within one hold of the lock, and a mismatch between
 * them is reported through base::stop. Each stack_intern needs one stack_release, and the last one
 * clears the slot for reuse, so an id kept longer may come to name another stack.
 */
#include "ossary/prof/stack_interner.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "ossary/prof/no_destroy.hpp"

namespace ossary::prof {

namespace {

constexpr u64 kGolden = 0x9E3779B97F4A7C15ull;
constexpr u32 kIndexMask = (u32{1} << kStackIdIndexBits) - 1;
// 2^26 slots for each shard. The 64 shard numbers take the other six bits, so an id fills its 32
// bits exactly, and raising either constant needs a wider id.
constexpr std::size_t kMaxEntriesPerShard = std::size_t{1} << kStackIdIndexBits;

using Frames = std::vector<u64>;  // never changed once shared

// Null `frames` is what marks a slot as free; an interned stack of no frames still has a non-null
// pointer, to an empty vector.
struct StackEntry {
  std::shared_ptr<const Frames> frames;  // null for a released slot
  u64 frame_count = 0;
  u64 refs = 0;
};

// The index key shares the entry's frames; lookups use a view of the caller's frames.
struct StackKey {
  std::shared_ptr<const Frames> frames;
  // Kept with the key so that the map never has to walk the frames to hash it again.
  u64 hash = 0;
};
// Borrows the caller's frames and owns nothing, so it must not outlive the call that builds it.
struct StackView {
  const u64* frames;
  std::size_t count;
  u64 hash;
};

// With `is_transparent` here and in KeyEq, the map can be searched by a StackView without
// allocating a key. Both overloads must give equal stacks equal hashes, which holds because both
// values come from stack_hash.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const StackKey& k) const { return k.hash; }
  std::size_t operator()(const StackView& v) const { return v.hash; }
};

struct KeyEq {
  using is_transparent = void;
  static bool same(const u64* a, std::size_t na, const u64* b, std::size_t nb) {
    // Equal hashes do not prove equal stacks, so the frames are compared. The zero test keeps
    // memcmp away from the null pointer that an empty vector or an empty stack may hand over.
    return na == nb && (na == 0 || std::memcmp(a, b, na * sizeof(u64)) == 0);
  }
  bool operator()(const StackKey& a, const StackKey& b) const {
    return same(a.frames->data(), a.frames->size(), b.frames->data(), b.frames->size());
  }
  bool operator()(const StackView& a, const StackKey& b) const {
    return same(a.frames, a.count, b.frames->data(), b.frames->size());
  }
  bool operator()(const StackKey& a, const StackView& b) const { return (*this)(b, a); }
};

struct InternerShard {
  std::mutex mutex;
  // Slots are cleared in place and not erased, because their positions are part of the ids handed
  // out.
  std::vector<StackEntry> entries;
  std::vector<u32> free_indices;
  std::unordered_map<StackKey, u32, KeyHash, KeyEq> index;
};

std::array<InternerShard, kInternerShards>& shards() {
  static NoDestroy<std::array<InternerShard, kInternerShards>> all;
  return all.get();
}

// Takes a reference on an interned stack, under the shard's lock.
std::optional<StackId> lookup_ref(InternerShard& shard, const StackView& view) {
  const auto it = shard.index.find(view);
  if (it == shard.index.end()) return std::nullopt;
  const u32 index = it->second & kIndexMask;
  if (index >= shard.entries.size() || !shard.entries[index].frames) {
    base::stop("invariant: stack interner forward map points at a live entry");
  }
  StackEntry& e = shard.entries[index];
  // One more reference would wrap the count to zero, and a later release would then clear a slot
  // still in use.
  if (e.refs == ~u64{0}) base::stop("invariant: stack interner reference count overflow");
  e.refs += 1;
  return StackId{it->second};
}

}  // namespace

std::string debug_string(StackId id) { return fmt::format("StackId({})", id.value); }

u64 splitmix64_mix(u64 x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

u64 stack_hash(const u64* frames, std::size_t count) {
  u64 h = splitmix64_mix(count) * kGolden;
  for (std::size_t f = 0; f < count; ++f) {
    // Shifting bytes out of the value gives the same hash on machines of either byte order.
    // Multiplication wraps modulo 2^64.
    for (unsigned byte = 0; byte < 8; ++byte) h = (h * 109) ^ ((frames[f] >> (8 * byte)) & 0xFF);
  }
  return h;
}

StackId stack_intern(const u64* frames, std::size_t count) {
  const u64 h = stack_hash(frames, count);
  // Equal stacks land in the same shard, so holding this one lock is enough to rule out
  // duplicates.
  const u32 shard_index = static_cast<u32>(h % kInternerShards);
  InternerShard& shard = shards()[shard_index];
  const StackView view{frames, count, h};
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (const std::optional<StackId> id = lookup_ref(shard, view)) return *id;
  }
  // Copy outside the lock, then look again: another thread may have interned it.
  std::shared_ptr<const Frames> copy = std::make_shared<const Frames>(frames, frames + count);
  // Declared after `copy`, so when the second lookup succeeds the lock is released before the
  // unneeded copy is freed.
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (const std::optional<StackId> id = lookup_ref(shard, view)) return *id;
  u32 index = 0;
  if (!shard.free_indices.empty()) {
    index = shard.free_indices.back();
    shard.free_indices.pop_back();
    shard.entries[index] = StackEntry{copy, count, 1};
  } else {
    // A larger index would spill into the shard bits of the id.
    if (shard.entries.size() >= kMaxEntriesPerShard) {
      base::stop("invariant: stack interner shard id count exceeds its bit budget");
    }
    index = static_cast<u32>(shard.entries.size());
    shard.entries.push_back(StackEntry{copy, count, 1});
  }
  // Shard 3, slot 5 gives 3 * 2^26 + 5 = 201326597; the shift and the mask in stack_release take
  // it apart again.
  const StackId id{(shard_index << kStackIdIndexBits) | index};
  shard.index.emplace(StackKey{std::move(copy), h}, id.value);
  return id;
}

void stack_release(StackId id) {
  const u32 shard_index = id.value >> kStackIdIndexBits;
  const u32 index = id.value & kIndexMask;
  if (shard_index >= kInternerShards) return;
  InternerShard& shard = shards()[shard_index];
  // Both references to the frames are dropped after the lock is released.
  std::shared_ptr<const Frames> frames;
  std::shared_ptr<const Frames> key_frames;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (index >= shard.entries.size() || !shard.entries[index].frames) return;
    StackEntry& e = shard.entries[index];
    if (e.refs >= 2) {
      e.refs -= 1;
      return;
    }
    // Moved out before the slot is cleared, because the view below points into this vector.
    frames = std::move(e.frames);
    e = StackEntry{};
    const StackView view{frames->data(), frames->size(), stack_hash(frames->data(), frames->size())};
    const auto it = shard.index.find(view);
    if (it == shard.index.end()) base::stop("invariant: live stack entry must have a forward-map key");
    if (it->second != id.value) {
      base::stopf("invariant: stack interner forward map points at a different id: {} != {}",
                  debug_string(StackId{it->second}), debug_string(id));
    }
    // The map's key is const, so its pointer is copied; this keeps the erase from dropping the
    // last reference under the lock.
    key_frames = it->first.frames;
    shard.index.erase(it);
    shard.free_indices.push_back(index);
  }
}

std::optional<u64> stack_ref_count(StackId id) {
  const u32 shard_index = id.value >> kStackIdIndexBits;
  const u32 index = id.value & kIndexMask;
  if (shard_index >= kInternerShards) return std::nullopt;
  InternerShard& shard = shards()[shard_index];
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (index >= shard.entries.size() || !shard.entries[index].frames) return std::nullopt;
  return shard.entries[index].refs;
}

}  // namespace ossary::prof
