#pragma once
// One real device (lavapipe here) shared by the tests of a binary: acquisition
// takes a while and every test needs the same kind of context.
#include <gtest/gtest.h>

#include "dravent_core/domain/error.hpp"
#include "dravent_wgpu/infrastructure/device_handle.hpp"

namespace dravent_wgpu::testing {

inline const infrastructure::WebgpuDeviceContext& shared_device() {
  static const infrastructure::WebgpuDeviceContext ctx = [] {
    auto r = infrastructure::acquire_python_device();
    if (!r) {
      ADD_FAILURE() << "no WebGPU device: " << dravent_core::domain::to_string(r.error());
      std::abort();
    }
    return std::move(*r);
  }();
  return ctx;
}

inline std::string text(const dravent_core::domain::AcceleratorError& e) { return dravent_core::domain::to_string(e); }

}  // namespace dravent_wgpu::testing
