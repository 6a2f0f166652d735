#pragma once
// The CUDA instance of the blocked drivers' backend: regions move by 2-D copies, the
// trailing updates are the GEMM and SYRK kernels, and every trailing QR update runs on
// the device.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_cuda/application/decomposition/cholesky.hpp"
#include "dravent_cuda/application/decomposition/lu.hpp"
#include "dravent_cuda/application/decomposition/qr.hpp"
#include "dravent_cuda/application/decomposition/region.hpp"
#include "dravent_cuda/application/decomposition/row_permute.hpp"

namespace dravent_cuda::application::decomposition {

namespace blocked = dravent_core::domain::decomposition::blocked;

struct CudaBlockedBackend {
  using Context = const CudaDevice;
  using Buffer = F32Buffer;
  static constexpr bool qr_host_finish = false;

  // The CUDA operations never read the workspace; it is still zeroed device memory.
  static AccelResult<Buffer> alloc_workspace(Context& device, std::uint64_t count) {
    return infrastructure::cuda_alloc_zeroed(device, count);
  }
  static AccelResult<void> read_region(Context& device, const Buffer& matrix, const blocked::MatrixRegion& region,
                                       Buffer& workspace, std::vector<float>& host) {
    return cuda_read_region(device, matrix, region, workspace, host);
  }
  static AccelResult<void> write_region(Context& device, Buffer& matrix, const blocked::MatrixRegion& region,
                                        Buffer& workspace, std::span<const float> values) {
    return cuda_write_region(device, matrix, region, workspace, values);
  }
  static AccelResult<void> gemm_update(Context& device, const blocked::GemmArgs<Buffer>& args) {
    return cuda_gemm_update(device, args);
  }
  static AccelResult<void> syrk_update(Context& device, Buffer& matrix, const blocked::SyrkArgs& args) {
    return cuda_syrk_update(device, matrix, args);
  }
  // The staged values, from element 0 of the buffer.
  static AccelResult<void> upload_reflectors(Context& device, Buffer& buffer, std::span<const float> values) {
    return infrastructure::detail::write_sub_bytes(device, buffer.ptr, buffer.len, 0, values.data(), values.size(),
                                                   sizeof(float));
  }
  static AccelResult<void> permute_rows(Context& device, Buffer& matrix, const blocked::RowPermutation& moves,
                                        Buffer& scratch) {
    return cuda_permute_rows(device, matrix, moves, scratch);
  }
};
static_assert(blocked::BlockedFactorBackend<CudaBlockedBackend>);

}  // namespace dravent_cuda::application::decomposition
