#pragma once
// Running a decoded kernel over a grid: blocks in parallel on host threads, the threads
// of a block cooperatively (each runs until a barrier or its exit).
#include <cstdint>
#include <string>

#include "memory.hpp"
#include "ptx.hpp"

namespace cuda_standin {

struct LaunchGeometry {
  std::uint32_t grid[3];
  std::uint32_t block[3];
  std::uint32_t dynamic_shared;
};

struct LaunchOutcome {
  FaultKind fault = FaultKind::None;
  std::uint64_t address = 0;
  std::string report;                 // kernel, block, thread and instruction of the first fault
  std::uint64_t thread_instructions = 0;
};

LaunchOutcome run_kernel(const Kernel& kernel, const LaunchGeometry& geometry, const std::byte* params,
                         const AllocationTable& table, std::uint64_t context, unsigned max_workers);

}  // namespace cuda_standin
