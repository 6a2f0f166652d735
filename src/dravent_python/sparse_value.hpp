#pragma once
// The value of a `SparseMatrix` object: a CSR matrix on one device.
#include <memory>
#include <variant>

#include "dravent_cuda/infrastructure/csr.hpp"
#include "dravent_python/handle.hpp"
#include "dravent_wgpu/infrastructure/csr_transfer.hpp"

namespace dravent_python {

using dravent_cuda::infrastructure::CudaCsrMatrix;
using dravent_wgpu::infrastructure::WgpuSparseStorage;

// Copies share the device buffers; no element data is copied.
using SparseStorage = std::variant<WgpuSparseStorage, std::shared_ptr<const CudaCsrMatrix>>;

struct SparseMatrixValue {
  DeviceHandle device;
  SparseStorage storage;
};

inline bool is_cuda(const SparseStorage& s) {
  return std::holds_alternative<std::shared_ptr<const CudaCsrMatrix>>(s);
}

}  // namespace dravent_python
