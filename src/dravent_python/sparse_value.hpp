#pragma once
// The value of a `SparseMatrix` object: a CSR matrix on one device.
#include "dravent_python/handle.hpp"

namespace dravent_python {

struct SparseMatrixValue {
  DeviceHandle device;
};

}  // namespace dravent_python
