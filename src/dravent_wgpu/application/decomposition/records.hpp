#pragma once
// The round-trip result records on WebGPU.
#include "dravent_core/domain/decomposition/records.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"

namespace dravent_wgpu::application::decomposition {

using DeviceSymmetricEigen = dravent_core::domain::decomposition::DeviceSymmetricEigen<infrastructure::WgpuBuffer>;
using DeviceSvdFactors = dravent_core::domain::decomposition::DeviceSvdFactors<infrastructure::WgpuBuffer>;
using DeviceBidiagonalFactors = dravent_core::domain::decomposition::DeviceBidiagonalFactors<infrastructure::WgpuBuffer>;
using DeviceHessenbergFactors = dravent_core::domain::decomposition::DeviceHessenbergFactors<infrastructure::WgpuBuffer>;
using DeviceSchurFactors = dravent_core::domain::decomposition::DeviceSchurFactors<infrastructure::WgpuBuffer>;
using DeviceColPivQrFactors = dravent_core::domain::decomposition::DeviceColPivQrFactors<infrastructure::WgpuBuffer>;
using DeviceFullPivLuFactors = dravent_core::domain::decomposition::DeviceFullPivLuFactors<infrastructure::WgpuBuffer>;
using DeviceBunchKaufmanFactors = dravent_core::domain::decomposition::DeviceBunchKaufmanFactors<infrastructure::WgpuBuffer>;

}  // namespace dravent_wgpu::application::decomposition
