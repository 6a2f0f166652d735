// The driver is loaded once per process and its outcome kept, so each load outcome
// is checked in a fresh child process with its own environment: no driver at all,
// a driver without the memory-pool entry points, cuInit statuses, concurrent first
// loads. The creation lock's poisoning and the abort after a failed restore are
// permanent for a process as well.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support.hpp"

namespace cuda_test {
namespace {

using dravent_core::domain::AdapterUnavailable;
using dravent_core::domain::DeviceCreation;

std::string describe(const AccelResult<CudaDevice>& r) {
  return r ? std::string("a device") : dravent_core::domain::debug_string(r.error());
}

// Two acquisitions give the expected error, equal both times.
std::string expect_stored_failure(const std::function<bool(const AcceleratorError&)>& matches) {
  auto first = acquire_cuda_device(0);
  if (first || !matches(first.error())) return "first acquisition: " + describe(first);
  auto second = acquire_cuda_device(0);
  if (second || !(second.error() == first.error())) return "second acquisition: " + describe(second);
  return {};
}

class DriverLoad : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DriverLoad, NoDriverIsAnUnavailableAdapter) {
  ChildEnvironment env{{"LD_LIBRARY_PATH", "/nonexistent/dravent-no-driver"}};
  EXPECT_EXIT(finish_child([] {
                if (platform::DynamicLibrary::open(kDriverLibraryName))
                  return std::string();  // a driver is installed system-wide: nothing to check here
                const AcceleratorError expected = AdapterUnavailable{
                    "CUDA driver library libcuda.so.1: libcuda.so.1: cannot open shared object file: No such file "
                    "or directory"};
                return expect_stored_failure([&](const AcceleratorError& e) { return e == expected; });
              }()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverLoad, ADriverWithoutMemoryPoolEntryPointsIsRefused) {
  ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_STANDIN_WITHOUT_ASYNC_DIR}};
  EXPECT_EXIT(finish_child(expect_stored_failure([](const AcceleratorError& e) {
                return e.is<DeviceCreation>() &&
                       e.as<DeviceCreation>().text.starts_with("CUDA driver required symbol cuMemAllocAsync: ");
              })),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverLoad, CuInitStatusesAreStoredWithTheirVariant) {
  const struct {
    const char* settings;
    AcceleratorError expected;
  } cases[] = {
      {"quiet,cuInit@1=34", AdapterUnavailable{"cuInit -> 34 (CUDA_ERROR_STUB_LIBRARY)"}},
      {"quiet,cuInit@1=100", AdapterUnavailable{"cuInit -> 100 (CUDA_ERROR_NO_DEVICE)"}},
      {"quiet,cuInit@1=999", DeviceCreation{"cuInit -> 999"}},
  };
  for (const auto& c : cases) {
    // Only the first cuInit call fails: an equal second error shows it was not retried.
    ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_STANDIN_DIR}, {"DRAVENT_CUDA_STANDIN", c.settings}};
    EXPECT_EXIT(finish_child(expect_stored_failure([&](const AcceleratorError& e) { return e == c.expected; })),
                ::testing::ExitedWithCode(0), "")
        << c.settings;
  }
}

TEST_F(DriverLoad, ConcurrentFirstAcquisitionsLoadOnce) {
  // A second cuInit call would fail.
  ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_STANDIN_DIR}, {"DRAVENT_CUDA_STANDIN", "quiet,cuInit@2=999"}};
  EXPECT_EXIT(finish_child([] {
                std::vector<std::thread> threads;
                std::string failures[8];
                for (int i = 0; i < 8; ++i)
                  threads.emplace_back([&, i] {
                    auto d = acquire_cuda_device(0);
                    if (!d) failures[i] = describe(d);
                  });
                for (auto& t : threads) t.join();
                std::string all;
                for (const auto& f : failures) all += f;
                return all;
              }()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverLoad, APoisonedCreationLockRefusesEveryLaterAcquisition) {
  ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_STANDIN_DIR}};
  EXPECT_EXIT(finish_child([] {
                try {
                  auto held = lock_context_creation();
                  throw std::runtime_error("failure while creating a context");
                } catch (const std::runtime_error&) {
                }
                const AcceleratorError expected = DeviceCreation{"CUDA context creation lock is poisoned"};
                return expect_stored_failure([&](const AcceleratorError& e) { return e == expected; });
              }()),
              ::testing::ExitedWithCode(0), "");
}

// The one abort left: a driver that refuses a context it must accept.
TEST_F(DriverLoad, AFailedRestoreEndsTheProcess) {
  ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_STANDIN_DIR}};
  const struct {
    bool saved_destroyed;
    const char* fault;
  } cases[] = {
      // Release: capture, bind (call 1), free, restore of no context (call 2).
      {false, "quiet,cuCtxSetCurrent@2=201"},
      // The saved context was destroyed (call 2 fails by itself); clearing (call 3) is refused.
      {true, "quiet,cuCtxSetCurrent@3=999"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          auto device = acquire_cuda_device(0);
          if (!device) finish_child(describe(device));
          auto buffer = cuda_alloc_f32(*device, 4);
          if (!buffer) finish_child("allocation failed");
          if (c.saved_destroyed) {
            auto other = acquire_cuda_device(0);
            if (!other || !bind_device_context(*other)) finish_child("no second context");
            std::thread([last = std::move(*other)]() mutable { last = CudaDevice{}; }).join();
          }
          base::set_event_sink([](const base::Event& e) { std::fprintf(stderr, "%s\n", e.message.c_str()); });
          standin()->configure_fn(c.fault);
          buffer->reset();
          finish_child("the process went on after a failed restore");
        },
        ::testing::KilledBySignal(SIGABRT), "CUDA context restoration failed; aborting to preserve routing")
        << c.fault;
  }
}

}  // namespace
}  // namespace cuda_test
