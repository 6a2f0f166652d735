#pragma once
// ResourcePool: keeps released resources (GPU buffers) so that a later request
// for the same or a smaller size reuses one. Four shards, one per group of
// threads, each with 64 power-of-two size classes behind their own spin locks.
// A request takes the newest entry that fits; a shard over its limits evicts the
// oldest entries of its smallest classes. Entries are destroyed only after every
// pool lock is released, because a resource's destructor may come back to the pool.
//
// An entry type E is moved without throwing and has
// `std::uint64_t pool_entry_capacity(const E&)` (its size in bytes, constant while
// pooled), found next to E by argument-dependent lookup.
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelt_sync {

template <typename E>
concept PoolEntry = std::is_nothrow_move_constructible_v<E> && std::is_nothrow_move_assignable_v<E> &&
                    requires(const E& e) {
                      { pool_entry_capacity(e) } -> std::convertible_to<std::uint64_t>;
                    };

inline constexpr unsigned kPoolShards = 4;
inline constexpr unsigned kPoolClasses = 64;

// Class 0 for 0 and 1 bytes, else ceil(log2 n); nothing above 2^63 bytes, which
// no class can hold.
std::optional<unsigned> pool_size_class(std::uint64_t n);

// The shard of the thread with process-wide identifier `thread_id` (from 1):
// SipHash-1-3 under (0, 0) of its 8 little-endian bytes, AND 3.
unsigned pool_shard_of_thread_id(std::uint64_t thread_id);

// The calling thread's shard, computed once and kept in thread-local storage.
unsigned pool_shard_of_current_thread();

// The spin lock of one size class, alone on its 128-byte line.
struct alignas(128) ClassLock {
  std::atomic<std::uint8_t> locked{0};
};

namespace detail {
void class_lock_contended(ClassLock& lock);
}  // namespace detail

inline bool class_try_lock(ClassLock& lock) {
  std::uint8_t expected = 0;
  return lock.locked.load(std::memory_order_relaxed) == 0 &&
         lock.locked.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

inline void class_lock(ClassLock& lock) {
  if (!class_try_lock(lock)) detail::class_lock_contended(lock);
}

inline void class_unlock(ClassLock& lock) { lock.locked.store(0, std::memory_order_release); }

template <typename E>
struct alignas(128) PoolClass {
  ClassLock lock;
  std::vector<E> entries;  // oldest at the front, newest at the back
};

template <typename E>
struct alignas(128) PoolShard {
  std::array<PoolClass<E>, kPoolClasses> classes;
  std::atomic<std::uint64_t> shard_bytes{0};    // sum of the capacities held here
  std::atomic<std::uint64_t> shard_entries{0};  // number of entries held here
};

template <typename E>
struct ResourcePool {
  ResourcePool(std::uint64_t max_entries, std::uint64_t max_bytes)
      : max_entries_per_shard(max_entries / kPoolShards == 0 ? 1 : max_entries / kPoolShards),
        max_bytes_per_shard(max_bytes / kPoolShards) {}
  ResourcePool(const ResourcePool&) = delete;
  ResourcePool& operator=(const ResourcePool&) = delete;

  std::array<PoolShard<E>, kPoolShards> shards;
  std::uint64_t max_entries_per_shard;
  std::uint64_t max_bytes_per_shard;
};

// A pool whose shards each hold at most max(max_entries / 4, 1) entries and
// max_bytes / 4 bytes.
template <PoolEntry E>
std::shared_ptr<ResourcePool<E>> resource_pool_new(std::uint64_t max_entries, std::uint64_t max_bytes) {
  return std::make_shared<ResourcePool<E>>(max_entries, max_bytes);
}

namespace detail {

// Holds a class lock and releases it on every way out.
class ClassGuard {
 public:
  explicit ClassGuard(ClassLock& lock) : lock_(&lock) {}
  ClassGuard(const ClassGuard&) = delete;
  ClassGuard& operator=(const ClassGuard&) = delete;
  ~ClassGuard() { unlock(); }
  void unlock() {
    if (lock_) class_unlock(*lock_);
    lock_ = nullptr;
  }

 private:
  ClassLock* lock_ = nullptr;
};

template <PoolEntry E>
bool worth_visiting(const PoolShard<E>& shard, std::uint64_t min_size) {
  return shard.shard_entries.load(std::memory_order_relaxed) != 0 &&
         shard.shard_bytes.load(std::memory_order_relaxed) >= min_size;
}

// Removes entries[index] from a class whose lock is held, keeping the shard's
// counters equal to its queues.
template <PoolEntry E>
E take_entry(PoolShard<E>& shard, PoolClass<E>& cls, std::size_t index) {
  E e = std::move(cls.entries[index]);
  cls.entries.erase(cls.entries.begin() + static_cast<std::ptrdiff_t>(index));
  shard.shard_bytes.fetch_sub(pool_entry_capacity(e), std::memory_order_relaxed);
  shard.shard_entries.fetch_sub(1, std::memory_order_relaxed);
  return e;
}

// Looks for an entry of at least `min_size` bytes in one shard: the newest fit of
// class c, else the newest entry of the first non-empty larger class. The
// thread's own shard waits for its locks; other shards only take free ones.
template <PoolEntry E>
std::optional<E> take_from_shard(PoolShard<E>& shard, unsigned c, std::uint64_t min_size, bool wait) {
  auto lock = [wait](ClassLock& l) {
    if (wait) {
      class_lock(l);
      return true;
    }
    return class_try_lock(l);
  };
  {
    PoolClass<E>& cls = shard.classes[c];
    if (lock(cls.lock)) {
      ClassGuard held(cls.lock);
      for (std::size_t i = cls.entries.size(); i-- > 0;)
        if (pool_entry_capacity(cls.entries[i]) >= min_size) return take_entry(shard, cls, i);
    }
  }
  for (unsigned k = c + 1; k < kPoolClasses; ++k) {
    PoolClass<E>& cls = shard.classes[k];
    if (!lock(cls.lock)) continue;
    ClassGuard held(cls.lock);
    if (!cls.entries.empty()) return take_entry(shard, cls, cls.entries.size() - 1);
  }
  return std::nullopt;
}

}  // namespace detail

// An entry of at least `min_size` bytes, now owned by the caller, or nothing.
template <PoolEntry E>
std::optional<E> resource_pool_acquire(ResourcePool<E>& pool, std::uint64_t min_size) {
  const std::optional<unsigned> c = pool_size_class(min_size);
  if (!c) return std::nullopt;  // larger than any pooled entry can be
  const unsigned s = pool_shard_of_current_thread();
  const unsigned order[kPoolShards] = {s, (s + 1) % kPoolShards, s ^ 2u, (s + kPoolShards - 1) % kPoolShards};
  for (unsigned i = 0; i < kPoolShards; ++i) {
    PoolShard<E>& shard = pool.shards[order[i]];
    if (!detail::worth_visiting(shard, min_size)) continue;
    if (auto e = detail::take_from_shard(shard, *c, min_size, /*wait=*/i == 0)) return e;
  }
  return std::nullopt;
}

// Takes ownership of `entry` and pools it in the calling thread's shard, evicting
// the oldest entries of the smallest classes while the shard is over a limit. An
// entry larger than a shard's byte budget is dropped at once.
template <PoolEntry E>
void resource_pool_release(ResourcePool<E>& pool, E entry) {
  const std::uint64_t n = pool_entry_capacity(entry);
  if (n > pool.max_bytes_per_shard || pool.max_entries_per_shard == 0) return;  // dropped on return
  const unsigned b = *pool_size_class(n);  // n <= 2^62 here
  PoolShard<E>& shard = pool.shards[pool_shard_of_current_thread()];
  PoolClass<E>& own = shard.classes[b];

  std::vector<E> evicted;
  {
    class_lock(own.lock);
    detail::ClassGuard held(own.lock);
    // Room for the new entry first: a failure here changes nothing in the pool.
    if (own.entries.size() == own.entries.capacity())
      own.entries.reserve(own.entries.empty() ? 4 : 2 * own.entries.size());

    std::uint64_t entries = shard.shard_entries.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t bytes = shard.shard_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    while (entries > pool.max_entries_per_shard || bytes > pool.max_bytes_per_shard) {
      bool took = false;
      bool out_of_memory = false;
      for (unsigned k = 0; k < kPoolClasses && !took && !out_of_memory; ++k) {
        PoolClass<E>& cls = shard.classes[k];
        if (k != b && !class_try_lock(cls.lock)) continue;
        if (!cls.entries.empty()) {
          try {
            if (evicted.size() == evicted.capacity()) evicted.reserve(evicted.empty() ? 2 : 2 * evicted.size());
          } catch (const std::bad_alloc&) {
            // The shard stays over its limits until a later release, as when
            // every other class is busy; the victim stays where it was.
            out_of_memory = true;
          }
          if (!out_of_memory) {
            const std::uint64_t cap = pool_entry_capacity(cls.entries.front());
            evicted.push_back(detail::take_entry(shard, cls, 0));
            bytes = bytes > cap ? bytes - cap : 0;
            entries -= 1;
            took = true;
          }
        }
        if (k != b) class_unlock(cls.lock);
      }
      if (!took) break;
    }
    own.entries.push_back(std::move(entry));
  }
  // Evicted entries go only now, with no lock held, oldest eviction first.
  for (E& e : evicted) {
    [[maybe_unused]] E dropped = std::move(e);
  }
}

// Drops every pooled entry of every shard.
template <PoolEntry E>
void resource_pool_clear(ResourcePool<E>& pool) {
  for (PoolShard<E>& shard : pool.shards) {
    std::array<std::vector<E>, kPoolClasses> taken;
    for (PoolClass<E>& cls : shard.classes) class_lock(cls.lock);
    for (unsigned k = 0; k < kPoolClasses; ++k) taken[k].swap(shard.classes[k].entries);
    shard.shard_bytes.store(0, std::memory_order_relaxed);
    shard.shard_entries.store(0, std::memory_order_relaxed);
    for (PoolClass<E>& cls : shard.classes) class_unlock(cls.lock);
  }  // `taken` goes here, with no lock held
}

}  // namespace quelt_sync
