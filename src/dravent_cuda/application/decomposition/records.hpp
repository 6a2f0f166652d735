#pragma once
// The round-trip result records on CUDA.
#include "dravent_core/domain/decomposition/records.hpp"
#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::decomposition {

using DeviceSymmetricEigen = dravent_core::domain::decomposition::DeviceSymmetricEigen<F32Buffer>;
using DeviceSvdFactors = dravent_core::domain::decomposition::DeviceSvdFactors<F32Buffer>;
using DeviceBidiagonalFactors = dravent_core::domain::decomposition::DeviceBidiagonalFactors<F32Buffer>;
using DeviceHessenbergFactors = dravent_core::domain::decomposition::DeviceHessenbergFactors<F32Buffer>;
using DeviceSchurFactors = dravent_core::domain::decomposition::DeviceSchurFactors<F32Buffer>;
using DeviceColPivQrFactors = dravent_core::domain::decomposition::DeviceColPivQrFactors<F32Buffer>;
using DeviceFullPivLuFactors = dravent_core::domain::decomposition::DeviceFullPivLuFactors<F32Buffer>;
using DeviceBunchKaufmanFactors = dravent_core::domain::decomposition::DeviceBunchKaufmanFactors<F32Buffer>;

}  // namespace dravent_cuda::application::decomposition
