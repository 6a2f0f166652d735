#include "support.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/dynlib.hpp"

namespace base {
bool operator==(const Event& a, const Event& b) {
  return a.level == b.level && a.target == b.target && a.message == b.message && a.operation == b.operation &&
         a.status == b.status;
}
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.target << ", \"" << e.message << "\", " << e.operation << ", " << e.status << "}";
}
}  // namespace base

namespace cuda_test {

ChildEnvironment::ChildEnvironment(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. nullopt
    // marks a variable that was unset, so the destructor removes it instead of leaving it set but
    // empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
}

ChildEnvironment::~ChildEnvironment() {
  for (const auto& [name, old] : saved_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void finish_child(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  // _Exit skips static destructors and atexit handlers and need not flush streams, hence the
  // explicit fflush before it.
  std::_Exit(failure.empty() ? 0 : 1);
}

void Standin::configure(const std::string& settings) const {
  // "quiet" always leads the list: "pools=0" is sent as "quiet,pools=0".
  const std::string all = settings.empty() ? "quiet" : "quiet," + settings;
  ASSERT_EQ(configure_fn(all.c_str()), 0) << "stand-in refused settings: " << all;
}

const Standin* standin() {
  // The lookup runs once and its result is kept, null included.
  static const Standin* loaded = []() -> const Standin* {
    // The loader hands back the library already loaded under this name.
    auto lib = platform::DynamicLibrary::open(kDriverLibraryName);
    if (!lib) return nullptr;
    static Standin s;
    auto sym = [&](const char* name) { return lib->symbol(name).value_or(nullptr); };
    s.configure_fn = reinterpret_cast<PFN_dravent_standin_configure>(sym("dravent_standin_configure"));
    s.counts_fn = reinterpret_cast<PFN_dravent_standin_counts>(sym("dravent_standin_counts"));
    s.launch_count = reinterpret_cast<PFN_dravent_standin_launch_count>(sym("dravent_standin_launch_count"));
    s.launch_at = reinterpret_cast<PFN_dravent_standin_launch_at>(sym("dravent_standin_launch_at"));
    s.clear_launches = reinterpret_cast<PFN_dravent_standin_clear_launches>(sym("dravent_standin_clear_launches"));
    if (!s.configure_fn || !s.counts_fn || !s.launch_count || !s.launch_at || !s.clear_launches) return nullptr;
    // The function pointers in s stay in use after lib goes out of scope, so the library must
    // remain loaded.
    lib->leak();
    return &s;
  }();
  return loaded;
}

EventRecorder::EventRecorder() : state_(std::make_shared<State>()) {
  // The sink owns a share of the state and does not refer to the recorder, so the mutex and vector
  // live as long as the sink does.
  auto state = state_;
  base::set_event_sink([state](const base::Event& e) {
    std::lock_guard lock(state->mu);
    state->events.push_back(e);
  });
}
// Installs an empty sink; the one that was set before the recorder is not brought back.
EventRecorder::~EventRecorder() { base::set_event_sink({}); }
std::vector<base::Event> EventRecorder::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

base::Event error_event(std::string_view target, std::string_view message, std::string_view operation,
                        std::int64_t status) {
  return base::Event{base::EventLevel::Error, std::string(target), std::string(message), std::string(operation),
                     status};
}

LiveCounts live_counts() {
  // standin() must not be null here; SetUp asserts that before its first call.
  const DraventStandinCounts c = standin()->counts();
  return LiveCounts{static_cast<std::int64_t>(c.contexts), static_cast<std::int64_t>(c.device_allocations),
                    static_cast<std::int64_t>(c.host_allocations), static_cast<std::int64_t>(c.modules)};
}
void PrintTo(const LiveCounts& c, std::ostream* os) {
  *os << "{contexts " << c.contexts << ", device allocations " << c.device_allocations << ", host allocations "
      << c.host_allocations << ", modules " << c.modules << "}";
}

void DeviceTest::SetUp() {
  // The first acquisition loads the driver; only then can its controls be found.
  {
    auto first = acquire_cuda_device(0);
    ASSERT_TRUE(first.has_value()) << dravent_core::domain::debug_string(first.error());
  }
  s = standin();
  ASSERT_NE(s, nullptr) << "the loaded libcuda.so.1 is not the stand-in driver";
  s->configure("");
  // Taken after `first` is released and before the test's own device exists, so that everything
  // this device creates counts as a leak if it remains.
  baseline = live_counts();
  device = value_or_fail(acquire_cuda_device(0));
  ASSERT_TRUE(device.context);
}

void DeviceTest::reacquire(const std::string& settings) {
  // The old device goes first, so that its handle is released under the old settings and the new
  // one is acquired under the new.
  device = CudaDevice{};
  s->configure(settings);
  device = value_or_fail(acquire_cuda_device(0));
  ASSERT_TRUE(device.context);
}

void DeviceTest::TearDown() {
  device = CudaDevice{};
  if (s == nullptr) return;
  s->configure("");
  if (expect_no_leaks) {
    EXPECT_EQ(live_counts(), baseline) << "driver objects outlived their owners";
  }
}

}  // namespace cuda_test
