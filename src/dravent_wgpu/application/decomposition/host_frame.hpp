#pragma once
// This backend's part in the shared host round-trip frame: whole-storage downloads and
// "dravent-upload" storages, the operand checks with this backend's texts, and the
// enabled maxBufferSize as the capacity every factor is checked against.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/round_trip.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

struct WebgpuRoundTripPolicy {
  using Context = WebgpuDeviceContext;
  using Buffer = WgpuBuffer;
  using PairBuffer = WgpuBuffer;
  using Pair = infrastructure::F32Pair;
  using Operation = dravent_core::domain::decomposition::round_trip::Operation;

  static constexpr dravent_core::domain::decomposition::round_trip::Shortcuts shortcuts{
      .bidiagonalize_without_rows = true,
      .hessenberg_empty = true,
      .col_piv_qr_empty = true,
      .full_piv_lu_empty = true,
      .symmetric_eigen_solves_empty = false,
  };

  // The layout fits the storage (a shape without elements always does), and the
  // storage is this device's: "layout rejected: {0}" and "WGPU <name> input buffer
  // belongs to a different device".
  static AccelResult<void> check_operand(const Context& ctx, const Buffer& operand, const nusk::Layout2& layout,
                                         const Operation& op);
  // The square test shared with the blocked entries ("Decomposition requires a square
  // matrix, got shape [{0}, {1}]", with the layout test), then the device test; for
  // operations without a square message of their own. The order n.
  static constexpr bool shared_square_test = true;
  static AccelResult<std::uint64_t> check_shared_square(const Context& ctx, const Buffer& operand,
                                                        const nusk::Layout2& layout, const Operation& op);
  // The check the upload of `bytes` runs first, against the enabled maxBufferSize.
  static AccelResult<void> check_capacity(const Context& ctx, std::uint64_t bytes);

  static AccelResult<std::vector<float>> download(const Context& ctx, const Buffer& operand) {
    return infrastructure::download_to_host(ctx, operand);
  }
  static AccelResult<Buffer> upload(const Context& ctx, std::span<const float> values) {
    return infrastructure::upload_f32(ctx, values);
  }
  static AccelResult<PairBuffer> upload_pairs(const Context& ctx, std::span<const Pair> pairs) {
    return infrastructure::upload_pairs(ctx, pairs);
  }
  static AccelResult<Buffer> empty(const Context& ctx) { return infrastructure::alloc_storage_f32(ctx, 0); }
  static AccelResult<PairBuffer> empty_pairs(const Context& ctx) {
    return infrastructure::alloc_storage_pairs(ctx, 0);
  }
};

}  // namespace dravent_wgpu::application::decomposition
