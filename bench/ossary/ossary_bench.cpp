// Aligned 64-byte allocations of 64 B to 16 KiB and of huge sizes, for three
// allocators in one run: single-thread alloc/free loops, a producer/consumer pair that
// frees every block on the other thread, many threads with short-lived blocks, and the
// resident memory of a live set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ossary/ossary.hpp"
#include "platform/dynlib.hpp"

namespace {

constexpr std::size_t kAlign = 64;

// Each allocator's own entry points, called directly from the benchmark loops (the
// mimalloc ones through the pointers loaded at run time), so every allocation and free
// is one call into the allocator, as an inlined client makes it.
using MiAlloc = void* (*)(std::size_t, std::size_t);
using MiFree = void (*)(void*);
MiAlloc g_mi_malloc_aligned = nullptr;
MiFree g_mi_free = nullptr;

struct Ossary {
  static constexpr const char* name = "ossary";
  static void* alloc(std::size_t size, std::size_t align) { return ossary::ossary_alloc_aligned(size, align); }
  static void release(void* p, std::size_t align, std::size_t size) { ossary::ossary_deallocate(p, align, size); }
};

struct Glibc {
  static constexpr const char* name = "glibc";
  static void* alloc(std::size_t size, std::size_t align) {
    return std::aligned_alloc(align, (size + align - 1) / align * align);
  }
  static void release(void* p, std::size_t, std::size_t) { std::free(p); }
};

struct Mimalloc {
  static constexpr const char* name = "mimalloc";
  static void* alloc(std::size_t size, std::size_t align) { return g_mi_malloc_aligned(size, align); }
  static void release(void* p, std::size_t, std::size_t) { g_mi_free(p); }
};

bool load_mimalloc() {
  for (const char* name : {"libmimalloc.so", "libmimalloc.so.2"}) {
    auto lib = platform::DynamicLibrary::open(name);
    if (!lib) continue;
    auto a = lib->symbol("mi_malloc_aligned");
    auto f = lib->symbol("mi_free");
    if (!a || !f) continue;
    g_mi_malloc_aligned = reinterpret_cast<MiAlloc>(*a);
    g_mi_free = reinterpret_cast<MiFree>(*f);
    lib->leak();
    return true;
  }
  return false;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

void touch(void* p, std::size_t size) {
  auto* b = static_cast<volatile unsigned char*>(p);
  b[0] = 1;
  b[size - 1] = 2;
}

template <typename A>
void single_thread(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 64;
  void* blocks[kBatch];
  for (auto _ : state) {
    for (void*& b : blocks) {
      b = A::alloc(size, kAlign);
      touch(b, size);
    }
    for (void* b : blocks) A::release(b, kAlign, size);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Single producer, single consumer ring of block pointers.
class Ring {
 public:
  bool push(void* p) {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == kSize) return false;
    slots_[t % kSize] = p;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  void* pop() {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    void* p = slots_[h % kSize];
    head_.store(h + 1, std::memory_order_release);
    return p;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  void* slots_[kSize] = {};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

template <typename A>
void producer_consumer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Ring ring;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    for (;;) {
      if (void* p = ring.pop()) {
        A::release(p, kAlign, size);
      } else if (done.load(std::memory_order_acquire)) {
        while (void* q = ring.pop()) A::release(q, kAlign, size);
        return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      void* p = A::alloc(size, kAlign);
      touch(p, size);
      while (!ring.push(p)) std::this_thread::yield();
    }
  }
  done.store(true, std::memory_order_release);
  consumer.join();
  state.SetItemsProcessed(state.iterations() * 64);
}

template <typename A>
void many_threads(benchmark::State& state) {
  // A fixed spread of multiples of 64 from 64 B to 16 KiB, different per thread.
  std::vector<std::size_t> sizes(16);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (state.thread_index() + 1);
  for (std::size_t& s : sizes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s = 64 * (1 + x % 256);
  }
  void* blocks[16];
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      blocks[i] = A::alloc(sizes[i], kAlign);
      touch(blocks[i], sizes[i]);
    }
    for (int i = 0; i < 16; ++i) A::release(blocks[i], kAlign, sizes[i]);
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

// Resident memory added by a live set of 64 MiB in blocks of 64 B to 16 KiB (multiples
// of 64), fully written. Each allocator runs this first, before it holds memory from
// other benchmarks that it could reuse; once per process, for the same reason.
template <typename A>
void live_set(benchmark::State& state) {
  std::vector<std::size_t> sizes;
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (std::size_t total = 0; total < (std::size_t{64} << 20);) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    sizes.push_back(64 * (1 + x % 256));
    total += sizes.back();
  }
  std::vector<void*> blocks(sizes.size());
  std::uint64_t grown = 0;
  for (auto _ : state) {
    const std::uint64_t before = resident_bytes();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      blocks[i] = A::alloc(sizes[i], kAlign);
      std::fill_n(static_cast<unsigned char*>(blocks[i]), sizes[i], 0x5A);
    }
    const std::uint64_t after = resident_bytes();
    grown = after > before ? after - before : 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) A::release(blocks[i], kAlign, sizes[i]);
  }
  std::uint64_t live = 0;
  for (std::size_t s : sizes) live += s;
  state.counters["rss_MiB"] = static_cast<double>(grown) / (1 << 20);
  state.counters["rss_per_live"] = static_cast<double>(grown) / static_cast<double>(live);
  state.SetItemsProcessed(state.iterations() * sizes.size());
}

template <typename A>
void register_live_set() {
  benchmark::RegisterBenchmark((std::string("live_set/") + A::name).c_str(), live_set<A>)->Iterations(1);
}

template <typename A>
void register_throughput() {
  const std::string name = A::name;
  auto* st = benchmark::RegisterBenchmark(("single_thread/" + name).c_str(), single_thread<A>);
  for (std::int64_t s : {64, 256, 1024, 4096, 16384, 65536, 1 << 20}) st->Arg(s);
  auto* pc = benchmark::RegisterBenchmark(("producer_consumer/" + name).c_str(), producer_consumer<A>);
  pc->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->UseRealTime();
  benchmark::RegisterBenchmark(("many_threads/" + name).c_str(), many_threads<A>)->Threads(8)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  const bool mimalloc = load_mimalloc();
  if (!mimalloc) std::fprintf(stderr, "mimalloc not found (Debian libmimalloc-dev): running without it\n");
  register_live_set<Ossary>();
  register_live_set<Glibc>();
  if (mimalloc) register_live_set<Mimalloc>();
  register_throughput<Ossary>();
  register_throughput<Glibc>();
  if (mimalloc) register_throughput<Mimalloc>();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
