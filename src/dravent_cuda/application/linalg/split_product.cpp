/*
 * Computes c = a · b, or c -= a · b, for a few outputs with a long inner dimension by sharing out
 * the terms of each output among many threads. group_blocks_for decides both whether a product is
 * split and how many 256-term blocks go into one partial. cuda_split_product asks it again,
 * describes the work in a SplitMeta, and launches two kernels in turn: the first reads a and b and
 * fills a temporary buffer of partials, the second folds them into c. The order of every addition
 * is fixed, because float sums change with their grouping.
 */
#include "dravent_cuda/application/linalg/split_product.hpp"

#include <algorithm>
#include <type_traits>

#include "base/stop.hpp"

namespace dravent_cuda::application::linalg {

using namespace dravent_core::domain;

// __fmul_rn and __fadd_rn are never contracted into a fused multiply-add.
constexpr std::string_view kSeparateProductStep = R"(
__device__ inline float product_step(float sum, float x, float y) { return __fadd_rn(sum, __fmul_rn(x, y)); }
)";
// fmaf rounds once, where the separate step rounds the product and then the sum. With x = y = 1 +
// 2^-12 and sum = -(1 + 2^-11), the separate step gives 0 and this one gives 2^-24, so swapping
// the two changes result bits.
constexpr std::string_view kFusedProductStep = R"(
__device__ inline float product_step(float sum, float x, float y) { return fmaf(x, y, sum); }
)";

// {0} the product step. Offsets are 64-bit: the operations have checked every operand
// against its buffer. A thread sums the 256-term blocks of its group, each from 0 in
// term order, and the group's blocks in order from 0; a group of one block gives
// 0 + its sum, which the fold cannot tell from the sum (it starts from +0 too).
constexpr std::string_view kSplitKernelsTemplate = R"({0}
struct SplitOperand {
  long long offset;
  long long strides[2];
  long long batch_stride;
};
struct SplitMeta {
  SplitOperand a;
  SplitOperand b;
  SplitOperand c;
  unsigned long long outputs;
  unsigned int m;
  unsigned int n;
  unsigned int k;
  unsigned int groups;
  unsigned int group_blocks;
  unsigned int slice_parts;
  unsigned int subtract;
  unsigned int _pad;
};

__device__ inline long long split_base(const SplitOperand& op, unsigned long long item, unsigned int row,
                                       unsigned int col) {
  return op.offset + (long long)item * op.batch_stride + (long long)row * op.strides[0] +
         (long long)col * op.strides[1];
}

__device__ inline void split_position(const SplitMeta& meta, unsigned long long e, unsigned long long& item,
                                      unsigned int& row, unsigned int& col) {
  unsigned long long mn = (unsigned long long)meta.m * meta.n;
  item = e / mn;
  unsigned long long rest = e - item * mn;
  row = (unsigned int)(rest / meta.n);
  col = (unsigned int)(rest - (unsigned long long)row * meta.n);
}

extern "C" __global__ void product_partials_kernel(const float* a, const float* b, float* partials, SplitMeta meta) {
  unsigned long long t = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= meta.outputs * meta.groups) return;
  unsigned long long e = t / meta.groups;
  unsigned int group = (unsigned int)(t - e * meta.groups);
  unsigned long long item;
  unsigned int row;
  unsigned int col;
  split_position(meta, e, item, row, col);
  unsigned long long begin = (unsigned long long)group * meta.group_blocks * 256ull;
  unsigned long long end = begin + (unsigned long long)meta.group_blocks * 256ull;
  if (end > meta.k) end = meta.k;
  long long a_step = meta.a.strides[1];
  long long b_step = meta.b.strides[0];
  long long ai = split_base(meta.a, item, row, 0u) + (long long)begin * a_step;
  long long bi = split_base(meta.b, item, 0u, col) + (long long)begin * b_step;
  float sum = 0.0f;
  for (unsigned long long block = begin; block < end; block += 256ull) {
    unsigned long long block_end = block + 256ull < end ? block + 256ull : end;
    float partial = 0.0f;
    for (unsigned long long i = block; i < block_end; ++i) {
      partial = product_step(partial, a[ai], b[bi]);
      ai += a_step;
      bi += b_step;
    }
    sum += partial;
  }
  partials[t] = sum;
}

// The same partials from 16 × 16 tiles staged through shared memory, for outputs that
// fill their tiles: block (x, y) covers tile x of the items' tiles and the 256-term
// blocks y·span .. of k (span a multiple of the group). Threads outside the output stage
// zeros and reach every barrier.
extern "C" __global__ void product_tile_partials_kernel(const float* a, const float* b, float* partials,
                                                        SplitMeta meta, unsigned int span) {
  __shared__ float A_shared[16][16];
  __shared__ float B_shared[16][16];
  unsigned int tiles_x = meta.n / 16u + (meta.n % 16u != 0u ? 1u : 0u);
  unsigned int tiles_y = meta.m / 16u + (meta.m % 16u != 0u ? 1u : 0u);
  unsigned long long item = blockIdx.x / (tiles_x * tiles_y);
  unsigned int tile = blockIdx.x - (unsigned int)item * tiles_x * tiles_y;
  unsigned int ty = threadIdx.y;
  unsigned int tx = threadIdx.x;
  unsigned int row = (tile / tiles_x) * 16u + ty;
  unsigned int col = (tile % tiles_x) * 16u + tx;
  bool owned = row < meta.m && col < meta.n;
  unsigned int blocks = meta.k / 256u + (meta.k % 256u != 0u ? 1u : 0u);
  unsigned int first = blockIdx.y * span;
  unsigned int last = blocks - first < span ? blocks : first + span;
  long long a_row = split_base(meta.a, item, row, 0u);
  long long b_col = split_base(meta.b, item, 0u, col);
  float* out = partials + ((item * meta.m + row) * meta.n + col) * meta.groups;
  float sum = 0.0f;
  for (unsigned int block = first; block < last; ++block) {
    float partial = 0.0f;
    for (unsigned int t = 0u; t < 16u; ++t) {
      unsigned long long kk = (unsigned long long)block * 256ull + t * 16u;
      if (kk >= meta.k) break;
      A_shared[ty][tx] = row < meta.m && kk + tx < meta.k ? a[a_row + (long long)(kk + tx) * meta.a.strides[1]] : 0.0f;
      B_shared[ty][tx] = col < meta.n && kk + ty < meta.k ? b[b_col + (long long)(kk + ty) * meta.b.strides[0]] : 0.0f;
      __syncthreads();
      for (unsigned int i = 0u; i < 16u; ++i) partial = product_step(partial, A_shared[ty][i], B_shared[i][tx]);
      __syncthreads();
    }
    sum += partial;
    if ((block + 1u) % meta.group_blocks == 0u || block + 1u == blocks) {
      if (owned) out[block / meta.group_blocks] = sum;
      sum = 0.0f;
    }
  }
}

extern "C" __global__ void product_combine_kernel(const float* partials, float* c, SplitMeta meta) {
  unsigned long long e = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= meta.outputs) return;
  unsigned long long item;
  unsigned int row;
  unsigned int col;
  split_position(meta, e, item, row, col);
  const float* p = partials + e * meta.groups;
  float total = 0.0f;
  float slice = 0.0f;
  for (unsigned int j = 0u; j < meta.groups; ++j) {
    slice += p[j];
    if ((j + 1u) % meta.slice_parts == 0u || j + 1u == meta.groups) {
      total += slice;
      slice = 0.0f;
    }
  }
  long long at = split_base(meta.c, item, row, col);
  if (meta.subtract != 0u) {
    c[at] -= total;
  } else {
    c[at] = total;
  }
}
)";

namespace {

// The kernels' parameter block, byte for byte the struct they declare.
struct SplitMeta {
  // In a, strides[0] steps the output row and strides[1] steps the inner index; in b it is
  // strides[0] that steps the inner index and strides[1] the output column.
  SplitOperand a;
  SplitOperand b;
  SplitOperand c;
  std::uint64_t outputs;        // items · m · n
  std::uint32_t m;
  std::uint32_t n;
  std::uint32_t k;
  // With k = 1000 and one block per partial this is 4, the last partial summing only 232 terms.
  // The partials of output e start at e · groups.
  std::uint32_t groups;         // partials per output
  std::uint32_t group_blocks;   // 256-term blocks per partial: 1, or 256 (a slice)
  // 256 when a partial is one block, 1 when it is already a slice. UINT32_MAX stands for no
  // slices: the fold then closes its running slice only at the last partial, which adds all
  // partials straight through.
  std::uint32_t slice_parts;    // partials per 65,536-term slice in the fold
  std::uint32_t subtract;
  // Fills the block to a multiple of 8: three operands of 32 bytes, 8 for outputs and seven 4-byte
  // fields make 132, and this makes 136.
  std::uint32_t _pad;
};
// The block is handed to the kernels by value, so a field added, resized or moved here must change
// in the template's struct too; the assertion catches a changed size but not two swapped fields.
static_assert(sizeof(SplitMeta) == 136 && std::is_standard_layout_v<SplitMeta>);

constexpr std::uint64_t kBlockTerms = 256;
constexpr std::uint64_t kSliceBlocks = 256;  // 65,536 terms

// Adds the remainder test instead of b - 1 before dividing, so a large a cannot wrap. b must not
// be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// 256-term blocks per partial for `product`, or 0 when it is not split.
std::uint64_t group_blocks_for(const CudaDevice& device, const SplitProduct& p);

// Whether the split stages 16 × 16 tiles: where at least half of each tile holds
// outputs, shared staging costs fewer instructions per term than a thread's own walk.
bool tiled_split(const SplitProduct& p) {
  // A 16 × 8 output half fills its one tile (2 · 128 = 256) and is staged; a 17 × 1 output touches
  // two tiles with 17 elements (34 against 512) and is walked thread by thread.
  const std::uint64_t tiles = ceil_div(p.m, kTile) * ceil_div(p.n, kTile);
  return 2 * p.m * p.n >= tiles * kTile * kTile;
}

std::uint64_t group_blocks_for(const CudaDevice& device, const SplitProduct& p) {
  const std::uint64_t blocks = ceil_div(p.k, kBlockTerms);
  // Up to 256 terms make a single block, which leaves nothing to share out. Zero extents leave
  // here as well, so the code below sees at least one tile and one output.
  if (blocks < 2 || p.m == 0 || p.n == 0 || p.items == 0) return 0;
  // A device without known properties counts as one multiprocessor, so just a single tile in a
  // single item can be split there.
  const std::uint64_t sms = device.properties ? std::max<std::uint32_t>(device.properties->multiprocessor_count, 1) : 1;
  // Dimensions are at most 2^32, so the tile count cannot wrap.
  const std::uint64_t tiles = ceil_div(p.m, kTile) * ceil_div(p.n, kTile);
  // The first two tests bound each factor before the third multiplies them, which keeps that
  // product from wrapping. With 10 multiprocessors, 5 items of 3 tiles (15) are split and 5 items
  // of 4 tiles (20) are not.
  if (tiles >= 2 * sms || p.items >= 2 * sms || p.items * tiles >= 2 * sms) return 0;
  const std::uint64_t outputs = p.items * p.m * p.n;
  // For k = 1,048,576 there are 4096 blocks: 1024 outputs need exactly 2^22 partials and fit the
  // default bound, while 2048 outputs need 2^23 and fall through to slices, 16 per output.
  if (outputs * blocks <= p.max_partials) return 1;
  // Slices in one partial keep the fold's order only where the order has slices.
  if (p.slices && outputs * ceil_div(blocks, kSliceBlocks) <= p.max_partials) return kSliceBlocks;
  return 0;
}

}  // namespace

// Shares its decision with cuda_split_product, so a product accepted here passes the invariant
// there as long as the device and the product's fields stay the same.
bool split_product_pays(const CudaDevice& device, const SplitProduct& product) {
  return group_blocks_for(device, product) != 0;
}

AccelResult<void> cuda_split_product(const CudaDevice& device, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c,
                                     const SplitProduct& p) {
  const std::uint64_t group_blocks = group_blocks_for(device, p);
  DRAVENT_INVARIANT(group_blocks != 0);
  // Two roundings up: k = 100,000 gives 391 blocks, hence 391 partials of one block or 2 partials
  // of a slice, the second holding 135 blocks.
  const std::uint64_t groups = ceil_div(ceil_div(p.k, kBlockTerms), group_blocks);
  const std::uint64_t outputs = p.items * p.m * p.n;
  const std::uint64_t count = outputs * groups;  // at most max_partials
  SplitMeta meta{p.a,
                 p.b,
                 p.c,
                 outputs,
                 static_cast<std::uint32_t>(p.m),
                 static_cast<std::uint32_t>(p.n),
                 static_cast<std::uint32_t>(p.k),
                 static_cast<std::uint32_t>(groups),
                 static_cast<std::uint32_t>(group_blocks),
                 p.slices ? static_cast<std::uint32_t>(kSliceBlocks / group_blocks) : UINT32_MAX,
                 p.subtract ? 1u : 0u,
                 0};
  // Both steps fill the same template under the same entry names, so the id must tell the fused
  // and separate kernels apart in the key.
  const auto id = p.fused ? infrastructure::kernel_ids::kFusedSplitProduct : infrastructure::kernel_ids::kSplitProduct;
  const std::string_view step = p.fused ? kFusedProductStep : kSeparateProductStep;
  const bool tiled = tiled_split(p);
  // Both kernels are fetched before the partials are allocated and before anything is launched, so
  // a failed fetch leaves c untouched.
  auto partials_kernel =
      fetch_kernel(device, KernelKey::with_identity(tiled ? KernelKind::SplitTileProduct : KernelKind::SplitProduct, id),
                   tiled ? "product_tile_partials_kernel" : "product_partials_kernel", kSplitKernelsTemplate, {step});
  if (!partials_kernel) return fail(std::move(partials_kernel.error()));
  auto combine_kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::SplitCombine, id),
                                     "product_combine_kernel", kSplitKernelsTemplate, {step});
  if (!combine_kernel) return fail(std::move(combine_kernel.error()));
  // The buffer needs no zeroing: the first launch writes each partial exactly once before the fold
  // reads it.
  auto partials = infrastructure::cuda_alloc_f32(device, count);
  if (!partials) return fail(std::move(partials.error()));
  // Rounds up to whole thread blocks; the surplus threads of the last one return at the kernels'
  // range checks.
  const auto blocks_for = [](std::uint64_t threads) {
    return static_cast<std::uint32_t>(ceil_div(threads, kBlockWidth));
  };
  if (tiled) {
    // 16 blocks of 256 terms per thread block, or more where the grid's y limit needs
    // it; always whole groups. The items' tiles are fewer than 2 · multiprocessors.
    const std::uint64_t blocks = ceil_div(p.k, kBlockTerms);
    // A thread writes a partial only when it finishes a group, so a group cut between two thread
    // blocks would have its cell written twice with incomplete sums. Both starting values are
    // multiples of group_blocks and doubling keeps them so. For 391 blocks and a span of 16 the
    // grid is 25 high, its last layer summing 7 blocks.
    std::uint64_t span = std::max<std::uint64_t>(group_blocks, 16);
    while (ceil_div(blocks, span) > infrastructure::kMaxGridYZ) span *= 2;
    // Tiles of one item are adjacent along x, the order in which the kernel divides blockIdx.x
    // back into item and tile.
    const auto tiles = static_cast<std::uint32_t>(p.items * ceil_div(p.m, kTile) * ceil_div(p.n, kTile));
    const LaunchConfig config{{tiles, static_cast<std::uint32_t>(ceil_div(blocks, span)), 1}, {kTile, kTile, 1}, 0};
    if (auto r = launch(device, **partials_kernel, config, a, b, partials->ptr, meta, static_cast<std::uint32_t>(span));
        !r)
      return r;
  } else if (auto r = launch(device, **partials_kernel, linear_config(blocks_for(count), kBlockWidth), a, b,
                             partials->ptr, meta);
             !r) {
    return r;
  }
  // Must follow the partials launch, whose output it reads. This is the sole write to c, and a and
  // b are no longer read by then.
  return launch(device, **combine_kernel, linear_config(blocks_for(outputs), kBlockWidth), partials->ptr, c, meta);
}

}  // namespace dravent_cuda::application::linalg
