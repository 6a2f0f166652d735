#include "dravent_wgpu/infrastructure/wait.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace dravent_wgpu::infrastructure {

bool poll_until(const WebgpuDeviceContext& ctx, const std::function<bool()>& done,
                dravent_core::domain::Duration deadline) {
  using clock = std::chrono::steady_clock;
  const auto limit = clock::now() + std::chrono::seconds(deadline.secs) + std::chrono::nanoseconds(deadline.nanos);
  auto pause = std::chrono::microseconds(20);
  for (int round = 0;; ++round) {
    wgpuDevicePoll(ctx.device->raw, 0, nullptr);
    if (done()) return true;
    if (clock::now() >= limit) return false;
    // Short work finishes within a few polls; longer work is waited for with
    // pauses that grow to a millisecond.
    if (round < 32) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
  }
}

}  // namespace dravent_wgpu::infrastructure
