#pragma once
// Shared pieces of the CUDA runtime suites: the stand-in driver's test controls,
// an event recorder, and a fixture that acquires a device and checks afterwards
// that nothing it made is still allocated in the driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../../../tools/cuda_standin/control.hpp"
#include "base/event.hpp"
#include "dravent_core/domain/error.hpp"
#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_cuda/infrastructure/context.hpp"

namespace dravent_core::domain {
inline void PrintTo(const AcceleratorError& e, std::ostream* os) { *os << debug_string(e); }
}  // namespace dravent_core::domain

namespace base {
bool operator==(const Event& a, const Event& b);
void PrintTo(const Event& e, std::ostream* os);
}  // namespace base

namespace cuda_test {

using namespace dravent_cuda::infrastructure;
using dravent_core::domain::AcceleratorError;

// The controls exported by the stand-in "libcuda.so.1" the runtime loaded.
struct Standin {
  PFN_dravent_standin_configure configure_fn = nullptr;
  PFN_dravent_standin_counts counts_fn = nullptr;
  PFN_dravent_standin_launch_count launch_count = nullptr;
  PFN_dravent_standin_launch_at launch_at = nullptr;
  PFN_dravent_standin_clear_launches clear_launches = nullptr;

  // Replaces every setting; the test suites always run the stand-in quietly.
  void configure(const std::string& settings) const;
  DraventStandinCounts counts() const {
    DraventStandinCounts c{};
    counts_fn(&c);
    return c;
  }
};
// Null when the loaded driver is not the stand-in.
const Standin* standin();

struct EventLog {
  std::vector<base::Event> events;
};
// Collects the ERROR events emitted while it lives.
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  std::vector<base::Event> events() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<base::Event> events;
  };
  std::shared_ptr<State> state_;
};

base::Event error_event(std::string_view target, std::string_view message, std::string_view operation,
                        std::int64_t status);

struct LiveCounts {
  std::int64_t contexts = 0;
  std::int64_t device_allocations = 0;
  std::int64_t host_allocations = 0;
  std::int64_t modules = 0;
  bool operator==(const LiveCounts&) const = default;
};
LiveCounts live_counts();
void PrintTo(const LiveCounts& c, std::ostream* os);

// One acquired device per test (default settings: memory pools on). TearDown drops
// the device and expects the driver's live objects back where they were before.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Reacquires the device under `settings` (for example "pools=0").
  void reacquire(const std::string& settings);

  const Standin* s = nullptr;
  CudaDevice device;
  LiveCounts baseline;
  bool expect_no_leaks = true;
};

// Sets environment variables for the children (death tests run in the "threadsafe"
// style, which start the test binary afresh) started while it lives.
class ChildEnvironment {
 public:
  ChildEnvironment(std::initializer_list<std::pair<const char*, const char*>> vars);
  ~ChildEnvironment();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Ends a child: status 0 when `failure` is empty, else 1 with the text on stderr.
[[noreturn]] void finish_child(const std::string& failure);

template <typename T>
T value_or_fail(AccelResult<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << dravent_core::domain::debug_string(r.error());
    return T{};
  }
  return std::move(*r);
}

// The error of a result; a success reads as Dispatch "<no error>" so that it fails
// any comparison with an expected error.
template <typename T>
AcceleratorError error_of(const AccelResult<T>& r) {
  if (r) return dravent_core::domain::Dispatch{"<no error>"};
  return r.error();
}

}  // namespace cuda_test
