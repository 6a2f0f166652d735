#pragma once
// Test-side controls of the stand-in CUDA driver, exported next to the driver entry
// points. Tests reach them with dlsym on the loaded "libcuda.so.1"; a real driver has
// none of them, so their absence tells a test that it runs against real hardware.
//
// The same settings are read once from the environment variable DRAVENT_CUDA_STANDIN
// when the library first serves a call. Settings are separated by commas:
//   <entry>@<n>=<status>    the n-th call (1-based) of <entry> returns <status> and does
//                           nothing else, e.g. cuMemAlloc_v2@2=2
//   <entry>@<n>+=<status>   the same for the n-th and every later call
//   pools=0|1               device attribute 115 (memory pools supported), default 1;
//                           with 0, cuMemAllocAsync/cuMemFreeAsync report not supported
//   memory=<bytes>          the virtual device memory total, default 4 GiB
//   launches=run|record     record launches without executing them (default run)
//   quiet                   no diagnostics on standard error
#include <cstddef>
#include <cstdint>

extern "C" {

struct DraventStandinLaunch {
  unsigned grid[3];
  unsigned block[3];
  unsigned shared_bytes;
  char kernel[64];
};

struct DraventStandinCounts {
  std::uint64_t contexts;
  std::uint64_t device_allocations;   // live cuMemAlloc*/cuMemAllocAsync blocks
  std::uint64_t device_bytes;
  std::uint64_t host_allocations;     // live cuMemAllocHost blocks
  std::uint64_t modules;
};

// Replaces the settings (same syntax as the variable) and restarts the call counts.
// Returns 0, or 1 for a malformed text (the previous settings stay).
using PFN_dravent_standin_configure = int (*)(const char* settings);
// Copies the last diagnostic (refused module, kernel fault) as a NUL-terminated text;
// returns its full length.
using PFN_dravent_standin_last_error = std::size_t (*)(char* buffer, std::size_t capacity);
using PFN_dravent_standin_counts = void (*)(DraventStandinCounts* out);
// Launch log since the last clear (the first 65536 launches are kept).
using PFN_dravent_standin_launch_count = std::size_t (*)();
using PFN_dravent_standin_launch_at = int (*)(std::size_t index, DraventStandinLaunch* out);
using PFN_dravent_standin_clear_launches = void (*)();
// Thread-instructions executed since the library was loaded.
using PFN_dravent_standin_thread_instructions = std::uint64_t (*)();
}
