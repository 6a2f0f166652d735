// Many threads at once: blocks handed between threads and freed wherever they end up,
// threads that exit with live blocks, and segments adopted while others push frees.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ossary/decay/decay.hpp"
#include "ossary/ossary.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;

struct Item {
  void* p;
  std::size_t size;
  std::size_t align;
  u64 seed;
};

class Exchange {
 public:
  void put(const Item& it) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(it);
  }
  bool take(Item& out, std::mt19937_64& rng) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return false;
    const std::size_t i = rng() % items_.size();
    out = items_[i];
    items_[i] = items_.back();
    items_.pop_back();
    return true;
  }
  std::vector<Item> drain() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Item> out(items_.begin(), items_.end());
    items_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<Item> items_;
};

std::size_t pick_size(std::mt19937_64& rng) {
  const u64 r = rng() % 1000;
  if (r < 900) return 1 + rng() % 2048;
  if (r < 990) return 1 + rng() % 16384;
  return 16385 + rng() % (512 * 1024);
}

void check_and_free(const Item& it, std::atomic<int>& bad) {
  // Only the first and last bytes: full checks make the sanitizer runs too slow.
  const auto* b = static_cast<const unsigned char*>(it.p);
  const auto expect = static_cast<unsigned char>(it.seed);
  if (b[0] != expect || b[it.size - 1] != expect || reinterpret_cast<u64>(it.p) % it.align != 0) bad.fetch_add(1);
  ossary::ossary_deallocate(it.p, it.align, it.size);
}

void worker(Exchange& ex, std::atomic<int>& bad, u64 seed, int rounds) {
  std::mt19937_64 rng(seed);
  std::vector<Item> own;
  for (int i = 0; i < rounds; ++i) {
    const std::size_t align = (rng() & 3) == 0 ? 16 : 64;
    Item it{nullptr, pick_size(rng), align, rng() & 0xFF};
    it.p = ossary::ossary_alloc_aligned(it.size, it.align);
    if (it.p == nullptr) {
      bad.fetch_add(1);
      continue;
    }
    auto* b = static_cast<unsigned char*>(it.p);
    b[0] = b[it.size - 1] = static_cast<unsigned char>(it.seed);
    // Half the blocks go to other threads; a few stay live when the thread exits.
    if (rng() & 1) {
      ex.put(it);
    } else {
      own.push_back(it);
    }
    Item other{};
    if ((rng() & 1) && ex.take(other, rng)) check_and_free(other, bad);
    if (own.size() > 64) {
      check_and_free(own.back(), bad);
      own.pop_back();
    }
  }
  for (const Item& it : own) ex.put(it);
}

TEST(ConcurrentHeaps, HandOffAbandonAndAdopt) {
  ossary::decay::purge_pass();
  const u64 mapped = ossary::core::os_counters_snapshot().mapped_bytes;
  Exchange ex;
  std::atomic<int> bad{0};
  const int waves = 6;
  const int threads_per_wave = 4;
  for (int w = 0; w < waves; ++w) {
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_per_wave; ++t) {
      threads.emplace_back(worker, std::ref(ex), std::ref(bad), static_cast<u64>(w * 100 + t), 3000);
    }
    // The decay pass runs beside them, as its thread would.
    std::thread purger([] {
      for (int i = 0; i < 20; ++i) ossary::decay::purge_pass();
    });
    for (std::thread& t : threads) t.join();
    purger.join();
  }
  for (const Item& it : ex.drain()) check_and_free(it, bad);
  EXPECT_EQ(bad.load(), 0);
  // Everything is free again: a pass gives every segment and mapping back.
  ossary::decay::purge_pass();
  EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, mapped);
}

}  // namespace
