#pragma once
// A full reduction planned ahead for a known length: every intermediate buffer and the
// kernel are in hand before the first launch, so a run is a plain sequence of
// launches over an input that another operation fills (the second stage of the map
// reductions).
#include <cstdint>
#include <vector>

#include "dravent_cuda/application/reduction.hpp"

namespace dravent_cuda::application {

struct ReductionPass {
  SharedKernel kernel;
  std::uint32_t grid = 0;  // blocks, and the length of the pass's output
  std::uint32_t len = 0;   // input elements of the pass
};

struct CudaPreparedReduction {
  std::vector<ReductionPass> passes;  // in launch order
  std::vector<F32Buffer> buffers;     // one output per pass; the last holds the result
  CudaDevice device;                  // the plan's own handle: keeps context and kernels alive
  std::uint32_t block = 0;

  CudaPreparedReduction() = default;
  CudaPreparedReduction(CudaPreparedReduction&&) noexcept = default;
  CudaPreparedReduction& operator=(CudaPreparedReduction&&) noexcept = default;
  // Releases the device handle, then the kernels, then the buffers.
  ~CudaPreparedReduction();
};

// A plan for n elements. For n = 0 it holds one buffer with the identity (-inf for
// max, 0 for sum) and no pass. Nothing is launched.
AccelResult<CudaPreparedReduction> prepare_max_reduction(const CudaDevice& device, std::uint64_t n,
                                                         std::uint32_t block);
AccelResult<CudaPreparedReduction> prepare_sum_reduction(const CudaDevice& device, std::uint64_t n,
                                                         std::uint32_t block);

// Launches every pass in order over `input` (at least n elements), without waiting.
AccelResult<void> run_prepared_reduction(const CudaPreparedReduction& plan, const F32Buffer& input);

// The one-element result; the rest of the plan is released.
F32Buffer take_prepared_output(CudaPreparedReduction plan);

}  // namespace dravent_cuda::application
