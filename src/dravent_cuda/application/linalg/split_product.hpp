#pragma once
// Products whose outputs are too few to fill the device, split along their inner
// dimension. A thin product such as [1, k] · [k, 1] gives the tiled kernels one block
// whose 256 threads mostly stage zeros while one of them walks all of k. Here one
// thread sums one 256-term block (or one 65,536-term slice) of one output and writes
// it as a partial, alone or, where the outputs fill their 16 × 16 tiles, with the
// tiles staged in shared memory; a second kernel folds each output's partials in order. The blocks
// are the tiled kernels' blocks and the fold is their fold, so the bits are theirs.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::linalg {

// How one product term meets the running sum, filled into the split template and the
// tiled product templates alike: rounded on its own and then added (the WebGPU
// kernels' rounding, which the products share), or fused with the add (the
// factorisation updates' rounding).
extern const std::string_view kSeparateProductStep;
extern const std::string_view kFusedProductStep;
// "product_partials_kernel", "product_tile_partials_kernel" and
// "product_combine_kernel"; hole {0} the product step.
extern const std::string_view kSplitKernelsTemplate;

// The partials of one split product at most: 2^22 floats (16 MiB).
inline constexpr std::uint64_t kMaxSplitPartials = std::uint64_t{1} << 22;

// One operand as the split kernels address it: element (r, c) of batch item i lies at
// offset + i·batch_stride + r·strides[0] + c·strides[1], in 64-bit arithmetic.
struct SplitOperand {
  std::int64_t offset = 0;
  std::int64_t strides[2] = {0, 0};
  std::int64_t batch_stride = 0;
};

// c(i) = a(i) · b(i) for `items` m × n outputs over k, or c(i) -= a(i) · b(i).
struct SplitProduct {
  std::uint64_t items = 1;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::uint64_t k = 0;
  SplitOperand a;
  SplitOperand b;
  SplitOperand c;
  bool subtract = false;
  // Block sums meet in 65,536-term slices before the total (the products' order), or
  // go straight into the total (the factorisation updates' order).
  bool slices = true;
  bool fused = false;  // the term rounding: kFusedProductStep, else kSeparateProductStep
  // The partials' bound: one per 256-term block of each output where that fits, else
  // one per slice, else no split.
  std::uint64_t max_partials = kMaxSplitPartials;
};

// Whether `product` is split: its k spans more than one 256-term block, its items'
// 16 × 16 tiles are fewer than twice the device's multiprocessors, and its partials
// fit the bound below.
bool split_product_pays(const CudaDevice& device, const SplitProduct& product);

// Runs a product that `split_product_pays` accepted: two launches and a temporary
// buffer of partials, released in stream order. The caller has checked every operand
// against its buffer and the 64-bit reach of every offset.
AccelResult<void> cuda_split_product(const CudaDevice& device, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c,
                                     const SplitProduct& product);

}  // namespace dravent_cuda::application::linalg
