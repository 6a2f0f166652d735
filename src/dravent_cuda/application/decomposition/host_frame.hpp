#pragma once
// This backend's part in the shared host round-trip frame: synchronous whole-buffer
// downloads and uploads on the default stream, the operand checks with this backend's
// texts, and the device's total memory as the capacity every factor is checked
// against.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/round_trip.hpp"
#include "dravent_cuda/application/common.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition {

struct CudaRoundTripPolicy {
  using Context = CudaDevice;
  using Buffer = F32Buffer;
  using PairBuffer = infrastructure::CudaBuffer<infrastructure::F32Pair>;
  using Pair = infrastructure::F32Pair;
  using Operation = dravent_core::domain::decomposition::round_trip::Operation;

  static constexpr dravent_core::domain::decomposition::round_trip::Shortcuts shortcuts{
      .bidiagonalize_without_rows = false,
      .hessenberg_empty = false,
      .col_piv_qr_empty = false,
      .full_piv_lu_empty = false,
      .symmetric_eigen_solves_empty = true,
  };
  // Every square operation names itself in its shape message.
  static constexpr bool shared_square_test = false;

  // The layout fits the buffer (a shape without elements always does), and the buffer
  // was made in the device's context: "layout rejected: {0}" and InvalidConfiguration
  // "<name> input must belong to the dispatch device".
  static AccelResult<void> check_operand(const Context& device, const Buffer& operand, const nusk::Layout2& layout,
                                         const Operation& op);
  // `Allocation` when `bytes` exceed the device's total memory, which no allocation can.
  static AccelResult<void> check_capacity(const Context& device, std::uint64_t bytes);

  static AccelResult<std::vector<float>> download(const Context& device, const Buffer& operand) {
    return infrastructure::cuda_download_f32(device, operand);
  }
  static AccelResult<Buffer> upload(const Context& device, std::span<const float> values) {
    return infrastructure::cuda_upload_f32(device, values);
  }
  static AccelResult<PairBuffer> upload_pairs(const Context& device, std::span<const Pair> pairs) {
    return infrastructure::cuda_upload_pairs<Pair>(device, pairs);
  }
  static AccelResult<Buffer> empty(const Context& device) { return infrastructure::cuda_alloc_zeroed(device, 0); }
  static AccelResult<PairBuffer> empty_pairs(const Context& device) {
    return infrastructure::cuda_alloc_zeroed_pairs<Pair>(device, 0);
  }
};

}  // namespace dravent_cuda::application::decomposition
