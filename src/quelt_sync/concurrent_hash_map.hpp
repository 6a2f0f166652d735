#pragma once
// ConcurrentHashMap: the sharded map behind the per-device kernel caches. It does
// one thing: hand out the shared once-cell of a key, creating an empty cell on the
// first request. The caller fills the cell after every map lock is released, so a
// slow compilation never blocks other keys. Entries are never removed.
//
// A key type K is copyable, equality-comparable, and has
// `void hash_input(SipHasher13&, const K&)` (see siphash.hpp).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/stop.hpp"
#include "quelt_sync/once_cell.hpp"
#include "quelt_sync/segment_lock.hpp"
#include "quelt_sync/siphash.hpp"

namespace quelt_sync {

template <typename K>
concept MapKey = std::copy_constructible<K> && std::equality_comparable<K> &&
                 requires(SipHasher13& h, const K& key) { hash_input(h, key); };

// A segment's write section failed earlier; the segment refuses all further use.
struct SegmentPoisoned {
  std::size_t segment = 0;
  friend bool operator==(const SegmentPoisoned&, const SegmentPoisoned&) = default;
};

// "concurrent map segment {0} poisoned by a panicked writer"
std::string to_string(const SegmentPoisoned& e);
// "SegmentPoisoned { segment: {0} }"
std::string debug_string(const SegmentPoisoned& e);

struct KeyPair {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The calling thread's next hash key pair: its pair, seeded from the system random
// source on the first draw, after which k0 is incremented (wrapping).
KeyPair draw_key_pair();

// 1 for a request of 0 or 1, else the next power of two at or above it.
std::size_t concurrent_map_segment_count(std::size_t requested);

template <MapKey K>
std::uint64_t hash_key(std::uint64_t k0, std::uint64_t k1, const K& key) {
  SipHasher13 h(k0, k1);
  hash_input(h, key);
  return h.finish();
}

template <MapKey K, typename V>
struct alignas(128) MapSegment {
  struct TableHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(const K& key) const { return static_cast<std::size_t>(hash_key(k0, k1, key)); }
  };
  using Cell = SharedOnceCell<V>;
  using Table = std::unordered_map<K, std::shared_ptr<Cell>, TableHash>;

  SegmentLock lock;  // state, writer_notify, poisoned
  Table table;       // hashed under this segment's own pair
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

template <MapKey K, typename V>
struct ConcurrentHashMap {
  using Key = K;
  using Value = V;
  using Cell = SharedOnceCell<V>;

  explicit ConcurrentHashMap(std::size_t segment_count) : segments(segment_count) {
    // Segments draw their pairs in index order, the map its own pair last.
    for (auto& seg : segments) {
      KeyPair p = draw_key_pair();
      seg.k0 = p.k0;
      seg.k1 = p.k1;
      seg.table = typename MapSegment<K, V>::Table(0, typename MapSegment<K, V>::TableHash{p.k0, p.k1});
    }
    KeyPair p = draw_key_pair();
    k0 = p.k0;
    k1 = p.k1;
  }
  ConcurrentHashMap(const ConcurrentHashMap&) = delete;
  ConcurrentHashMap& operator=(const ConcurrentHashMap&) = delete;

  std::vector<MapSegment<K, V>> segments;  // a power of two, at least 1
  std::uint64_t k0 = 0;                    // the map's pair, used only to choose a segment
  std::uint64_t k1 = 0;
};

// A new map with `concurrent_map_segment_count(requested)` segments, shared
// between threads by its handle. Every cache of the system asks for 16.
template <MapKey K, typename V>
std::shared_ptr<ConcurrentHashMap<K, V>> concurrent_map_new(std::size_t requested) {
  return std::make_shared<ConcurrentHashMap<K, V>>(concurrent_map_segment_count(requested));
}

// The index of the segment that holds `key`.
template <MapKey K, typename V>
std::size_t concurrent_hash_map_segment_of(const ConcurrentHashMap<K, V>& map, const K& key) {
  std::size_t index = static_cast<std::size_t>(hash_key(map.k0, map.k1, key)) & (map.segments.size() - 1);
  DRAVENT_INVARIANT(index < map.segments.size());
  return index;
}

// The cell of `key`, created empty on the first request. The caller gets its own
// counted reference; the table keeps another. Fails only when the key's segment
// was poisoned by a failed writer.
template <MapKey K, typename V>
std::expected<std::shared_ptr<SharedOnceCell<V>>, SegmentPoisoned> concurrent_hash_map_get_or_insert(
    ConcurrentHashMap<K, V>& map, const K& key) {
  const std::size_t index = concurrent_hash_map_segment_of(map, key);
  MapSegment<K, V>& seg = map.segments[index];

  {  // The steady state: a read lock and one reference count.
    SegmentReadGuard read(seg.lock);
    if (segment_poisoned(seg.lock)) return std::unexpected(SegmentPoisoned{index});
    if (!seg.table.empty()) {
      auto it = seg.table.find(key);
      if (it != seg.table.end()) return it->second;
    }
  }

  // A miss: never hold both locks, so look again under the write lock.
  SegmentWriteGuard write(seg.lock);
  if (segment_poisoned(seg.lock)) return std::unexpected(SegmentPoisoned{index});
  auto it = seg.table.find(key);
  if (it != seg.table.end()) return it->second;
  auto cell = std::make_shared<SharedOnceCell<V>>();
  seg.table.emplace(key, cell);
  return cell;
}

}  // namespace quelt_sync
