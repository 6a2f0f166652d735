/*
 * Checks that an emitted error reaches the sink only while one is installed, with its fields
 * intact.
 */
#include "base/event.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Events, DiscardedWithoutSinkAndDeliveredWithOne) {
  base::emit_error("t", "ignored", "op", 1);  // no sink: nothing happens
  std::vector<base::Event> seen;
  auto old = base::set_event_sink([&](const base::Event& e) { seen.push_back(e); });
  base::emit_error("dravent_cuda::infrastructure::buffer", "free failed", "cuMemFree_v2", 700);
  // Events emitted from here on must no longer reach the lambda, which refers to the local vector.
  base::set_event_sink(std::move(old));
  base::emit_error("t", "after", "op", 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "dravent_cuda::infrastructure::buffer");
  EXPECT_EQ(seen[0].message, "free failed");
  EXPECT_EQ(seen[0].operation, "cuMemFree_v2");
  EXPECT_EQ(seen[0].status, 700);
}
