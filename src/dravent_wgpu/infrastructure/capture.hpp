#pragma once
// Per-thread capture of wgpu-native errors.
//
// wgpu-native reports a failed call inline, on the calling thread, to the device's
// uncaptured-error callback; its own default handler would end the process, and its
// error scopes are per device rather than per thread. So every device gets our
// callback, which only appends {type, message} to a thread-local list, and an
// `ErrorCapture` brackets the calls whose errors it wants to see. Captures nest: each
// sees only the errors raised while it was the innermost one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dravent_core/domain/error.hpp"
#include "wgpu.h"

namespace dravent_wgpu::infrastructure {

struct CapturedError {
  WGPUErrorType type = WGPUErrorType_Unknown;
  std::string message;
};

class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // The errors raised on this thread since the capture began (or since the last
  // take), removed from the capture.
  std::vector<CapturedError> take();
  bool empty() const;

 private:
  std::size_t start_;
};

// Installed on every device. They must never call back into wgpu-native: the
// error callback runs while wgpu-native holds its error-sink lock.
void on_uncaptured_error(WGPUDevice const* device, WGPUErrorType type, WGPUStringView message, void* userdata1,
                         void* userdata2);
void on_device_lost(WGPUDevice const* device, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1,
                    void* userdata2);

// The synchronous error-scope check over captured errors: out-of-memory first, then
// internal, then validation (and anything else) decides. Out-of-memory is
// `Allocation` "<label>: <text>", every other kind `Dispatch` "<label>: <text>".
dravent_core::domain::AccelResult<void> scope_result(const std::vector<CapturedError>& errors,
                                                     std::string_view label);

// The text of the first captured error, for the checks that report any kind alike.
std::string first_error_text(const std::vector<CapturedError>& errors);

// Unscoped work: wgpu-native ends the process on a submit of a command buffer whose
// encoding failed, so encoding errors stop the operation before the submit instead.
void stop_on_errors(ErrorCapture& capture, std::string_view label);

}  // namespace dravent_wgpu::infrastructure
