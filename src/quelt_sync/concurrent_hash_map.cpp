/*
 * Holds the map's non-template parts: error texts, the keys its hashes are seeded with and the
 * rounding of its segment count.
 */
#include "quelt_sync/concurrent_hash_map.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "platform/system_random.hpp"

namespace quelt_sync {

std::string to_string(const SegmentPoisoned& e) {
  return fmt::format("concurrent map segment {} poisoned by a panicked writer", e.segment);
}

std::string debug_string(const SegmentPoisoned& e) {
  return fmt::format("SegmentPoisoned {{ segment: {} }}", e.segment);
}

KeyPair draw_key_pair() {
  struct ThreadKeys {
    bool seeded = false;
    KeyPair pair;
  };
  thread_local ThreadKeys keys;
  if (!keys.seeded) {
    unsigned char bytes[16];
    if (!platform::fill_system_random(bytes, sizeof bytes)) base::stop("system random source failed to produce hash keys");
    std::memcpy(&keys.pair.k0, bytes, 8);
    std::memcpy(&keys.pair.k1, bytes + 8, 8);
    keys.seeded = true;
  }
  KeyPair drawn = keys.pair;
  // Successive draws on a thread share k1 and differ in k0, so the random source is read once per
  // thread.
  keys.pair.k0 += 1;  // unsigned: wraps
  return drawn;
}

std::size_t concurrent_map_segment_count(std::size_t requested) {
  if (requested <= 1) return 1;
  // Above 2^63 no power of two fits in size_t, and bit_ceil would be undefined.
  if (requested > (std::size_t{1} << 63)) base::stop("capacity overflow");
  // 5 becomes 8 and 16 stays 16; segment selection masks with count - 1, which needs a power of
  // two.
  return std::bit_ceil(requested);
}

}  // namespace quelt_sync
