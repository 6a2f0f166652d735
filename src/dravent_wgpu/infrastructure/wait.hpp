#pragma once
// Waiting for device work with a deadline. wgpu-native's device poll has no
// timeout, so waits loop non-blocking polls (which run the completions of every
// thread's requests) with short pauses until the condition holds or time runs out.
#include <functional>

#include "dravent_core/domain/error.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"

namespace dravent_wgpu::infrastructure {

// Every wait of the backend uses 30 seconds.
inline constexpr dravent_core::domain::Duration kWaitDeadline{30, 0};

// True when `done()` held before the deadline passed.
bool poll_until(const WebgpuDeviceContext& ctx, const std::function<bool()>& done,
                dravent_core::domain::Duration deadline);

}  // namespace dravent_wgpu::infrastructure
