// The decay thread, started by the configuration from the environment, gives
// retained memory back on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ossary/arena/huge_pool.hpp"
#include "ossary/decay/decay.hpp"
#include "ossary/ossary.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST(DecayThread, ReturnsRetainedMemory) {
  ::setenv("OSSARY_PURGE_CADENCE_MS", "20", 1);
  const u64 mapped = ossary::core::os_counters_snapshot().mapped_bytes;
  // The first small allocation configures the allocator, which starts the thread.
  on_new_thread([] {
    void* p = ossary::ossary_alloc_aligned(64, 64);
    ossary::ossary_deallocate(p, 64, 64);
  });
  ASSERT_TRUE(ossary::decay::decay_thread_started());

  // Retained: the exited thread's segment in the pool, and a freed huge mapping.
  void* huge = ossary::ossary_alloc_aligned(100000, 64);
  ossary::ossary_deallocate(huge, 64, 100000);
  const u64 attempts = ossary::core::os_counters_snapshot().release_attempts;

  // Wait (generously: the machine may be busy) until both went back to the OS.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ossary::core::os_counters_snapshot().mapped_bytes != mapped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto after = ossary::core::os_counters_snapshot();
  EXPECT_EQ(after.mapped_bytes, mapped);
  EXPECT_GE(after.release_attempts, attempts + 2);
  EXPECT_TRUE(thread_named("ossary-decay"));
}

}  // namespace
