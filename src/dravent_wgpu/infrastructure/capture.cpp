#include "dravent_wgpu/infrastructure/capture.hpp"

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_wgpu/infrastructure/handles.hpp"

namespace dravent_wgpu::infrastructure {

namespace {

struct ThreadCapture {
  int depth = 0;
  std::vector<CapturedError> errors;
};

ThreadCapture& thread_capture() {
  thread_local ThreadCapture tc;
  return tc;
}

// Outside every capture nobody would look at an error; keeping it would only let it
// be blamed on unrelated later work.
constexpr std::size_t kMaxKept = 64;

}  // namespace

std::string from_view(WGPUStringView v) {
  if (v.data == nullptr) return {};
  if (v.length == WGPU_STRLEN) return std::string(v.data);
  return std::string(v.data, v.length);
}

ErrorCapture::ErrorCapture() {
  auto& tc = thread_capture();
  start_ = tc.errors.size();
  ++tc.depth;
}

ErrorCapture::~ErrorCapture() {
  auto& tc = thread_capture();
  if (tc.errors.size() > start_) tc.errors.resize(start_);
  --tc.depth;
}

std::vector<CapturedError> ErrorCapture::take() {
  auto& tc = thread_capture();
  std::vector<CapturedError> out;
  if (tc.errors.size() > start_) {
    out.assign(std::make_move_iterator(tc.errors.begin() + static_cast<std::ptrdiff_t>(start_)),
               std::make_move_iterator(tc.errors.end()));
    tc.errors.resize(start_);
  }
  return out;
}

bool ErrorCapture::empty() const { return thread_capture().errors.size() <= start_; }

void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*, void*) {
  // Called from wgpu-native's own frames: nothing may unwind through it.
  try {
    auto& tc = thread_capture();
    if (tc.depth == 0 || tc.errors.size() >= kMaxKept) return;
    tc.errors.push_back(CapturedError{type, from_view(message)});
  } catch (...) {
  }
}

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason, WGPUStringView, void*, void*) {
  // A lost device shows up as errors of the calls made on it; the default handler
  // would end the process instead.
}

dravent_core::domain::AccelResult<void> scope_result(const std::vector<CapturedError>& errors,
                                                     std::string_view label) {
  using namespace dravent_core::domain;
  for (WGPUErrorType wanted : {WGPUErrorType_OutOfMemory, WGPUErrorType_Internal}) {
    for (const auto& e : errors) {
      if (e.type != wanted) continue;
      auto text = fmt::format("{}: {}", label, e.message);
      if (wanted == WGPUErrorType_OutOfMemory) return fail(Allocation{std::move(text)});
      return fail(Dispatch{std::move(text)});
    }
  }
  if (!errors.empty()) return fail(Dispatch{fmt::format("{}: {}", label, errors.front().message)});
  return {};
}

std::string first_error_text(const std::vector<CapturedError>& errors) {
  return errors.empty() ? std::string() : errors.front().message;
}

void stop_on_errors(ErrorCapture& capture, std::string_view label) {
  auto errors = capture.take();
  if (!errors.empty()) base::stopf("{}: uncaptured WebGPU error: {}", label, errors.front().message);
}

}  // namespace dravent_wgpu::infrastructure
