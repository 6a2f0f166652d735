/*
 * Supplies CUDA C source text: small functions splice an operator or identity into a kernel
 * template, fixed kernels are string constants, and system_kernels gathers them as name and source
 * pairs. Nothing is compiled or launched here. The kernels rely on launch settings their text does
 * not check: those with shared memory assume 256, 64 or 16 by 16 threads per block. They keep
 * barriers outside per-thread conditions, so a whole block reaches each one. Index checks drop the
 * surplus threads of a grid made of whole blocks.
 */
#pragma once
// Reference kernels for the stand-in's tests and benchmark: CUDA C of the shapes the
// system compiles at run time (element-wise, tiled products, reductions with shared
// memory and barriers, strided walks over by-value parameter blocks, decomposition
// passes). The stand-in must load every one of them and run them with the semantics
// of the PTX ISA.
#include <string>
#include <vector>

namespace cuda_standin {

// The expression op sees the element as `x` and lands between `=` and `;`, so it needs no outer
// parentheses. It must not contain a parenthesis followed by a quote only if written as a raw
// string itself; here it is joined as ordinary text. With n = 300 and 256 threads per block, two
// blocks run and the test on i idles the last 212 threads.
inline std::string unary_kernel(const std::string& op) {
  return R"(extern "C" __global__ void unary_kernel(const float* a, float* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) { float x = a[i]; out[i] = )" + op + R"(; }
})";
}

// Here op combines `lhs`, the array element, with `rhs`, the scalar passed by value. The mix of
// pointer, float and integer arguments means the parameters differ in size, so their offsets are
// not a plain multiple of eight.
inline std::string scalar_kernel(const std::string& op) {
  return R"(extern "C" __global__ void scalar_kernel(const float* input_ptr, float scalar, float* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) { float lhs = input_ptr[i]; float rhs = scalar; out[i] = )" + op + R"(; }
})";
}

// Uses the same `lhs` and `rhs` names as scalar_kernel, so one operator text serves both
// templates. The two inputs are read at the same index, without broadcasting.
inline std::string binary_kernel(const std::string& op) {
  return R"(extern "C" __global__ void binary_kernel(const float* lhs_in, const float* rhs_in, float* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) { float lhs = lhs_in[i]; float rhs = rhs_in[i]; out[i] = )" + op + R"(; }
})";
}

// Each block folds 256 inputs into one output, so n = 1000 gives four partial results that still
// have to be combined. Slots past n take the identity, which must leave the other operand
// unchanged. Strides run 128, 64, down to 1; in a step, threads below the stride write while the
// slots they read at tid + stride are left alone. The barrier then publishes that level before the
// next. The block must have exactly 256 threads, or slots would go unset or out of range.
inline std::string reduction_kernel(const std::string& identity, const std::string& combine) {
  return R"(extern "C" __global__ void reduction_kernel(const float* input, float* output, unsigned int n) {
  __shared__ float shared_data[256];
  unsigned int tid = threadIdx.x;
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  shared_data[tid] = i < n ? input[i] : )" + identity + R"(;
  __syncthreads();
  for (unsigned int stride = 256 / 2; stride > 0; stride >>= 1) {
    if (tid < stride) { float lhs = shared_data[tid]; float rhs = shared_data[tid + stride]; shared_data[tid] = )" + combine + R"(; }
    __syncthreads();
  }
  if (tid == 0) output[blockIdx.x] = shared_data[0];
})";
}

// Tiled product with 16 by 16 threads, one output element per thread. For k = 20 there are (20 +
// 15) / 16 = 2 tiles, and slots 4 to 15 of the second are zero, so the inner loop can run its full
// 16 steps. The first barrier makes both tiles complete before they are read; the second keeps the
// next round from overwriting them too early. Threads outside the result stay in the loop, since
// their slots and their barriers are still needed.
inline const char* kMatmulKernel = R"(
struct MatrixLayout { unsigned int shape[2]; int strides[2]; unsigned int offset; };
extern "C" __global__ void matmul_kernel(const float* a, const float* b, float* c,
                                         MatrixLayout a_layout, MatrixLayout b_layout, MatrixLayout c_layout) {
  __shared__ float A_shared[16][16];
  __shared__ float B_shared[16][16];
  unsigned int row = blockIdx.y * 16 + threadIdx.y, col = blockIdx.x * 16 + threadIdx.x;
  unsigned int lr = threadIdx.y, lc = threadIdx.x;
  unsigned int m = a_layout.shape[0], k = a_layout.shape[1], n = b_layout.shape[1];
  float sum = 0.0f;
  unsigned int num_tiles = (k + 15) / 16;
  for (unsigned int t = 0; t < num_tiles; ++t) {
    unsigned int col_a = t * 16 + lc;
    A_shared[lr][lc] = (row < m && col_a < k)
        ? a[(int)a_layout.offset + (int)row * a_layout.strides[0] + (int)col_a * a_layout.strides[1]] : 0.0f;
    unsigned int row_b = t * 16 + lr;
    B_shared[lr][lc] = (row_b < k && col < n)
        ? b[(int)b_layout.offset + (int)row_b * b_layout.strides[0] + (int)col * b_layout.strides[1]] : 0.0f;
    __syncthreads();
    for (int i = 0; i < 16; ++i) sum += A_shared[lr][i] * B_shared[i][lc];
    __syncthreads();
  }
  if (row < m && col < n) c[(int)c_layout.offset + (int)row * c_layout.strides[0] + (int)col * c_layout.strides[1]] = sum;
}
)";

// The tiled product again, with blockIdx.z choosing the matrix: batch_offset 4 and z = 2 work on
// batch 6. Batch strides count elements and are 64-bit, as are the index sums, so large batches do
// not wrap at 32 bits. batch_offset lets a long run be split over several launches.
inline const char* kBatchedMatmulKernel = R"(
struct MatrixLayout { unsigned int shape[2]; int strides[2]; unsigned int offset; };
extern "C" __global__ void batched_matmul_kernel(const float* a, const float* b, float* c,
    MatrixLayout a_layout, MatrixLayout b_layout, MatrixLayout c_layout,
    long long a_batch_stride, long long b_batch_stride, long long c_batch_stride, unsigned int batch_offset) {
  __shared__ float A_shared[16][16];
  __shared__ float B_shared[16][16];
  unsigned int batch_idx = batch_offset + blockIdx.z;
  long long abase = (long long)batch_idx * a_batch_stride, bbase = (long long)batch_idx * b_batch_stride;
  long long cbase = (long long)batch_idx * c_batch_stride;
  unsigned int row = blockIdx.y * 16 + threadIdx.y, col = blockIdx.x * 16 + threadIdx.x;
  unsigned int lr = threadIdx.y, lc = threadIdx.x;
  unsigned int m = a_layout.shape[0], k = a_layout.shape[1], n = b_layout.shape[1];
  float sum = 0.0f;
  unsigned int num_tiles = (k + 15) / 16;
  for (unsigned int t = 0; t < num_tiles; ++t) {
    unsigned int col_a = t * 16 + lc;
    A_shared[lr][lc] = (row < m && col_a < k) ? a[abase + (long long)a_layout.offset
        + (long long)row * a_layout.strides[0] + (long long)col_a * a_layout.strides[1]] : 0.0f;
    unsigned int row_b = t * 16 + lr;
    B_shared[lr][lc] = (row_b < k && col < n) ? b[bbase + (long long)b_layout.offset
        + (long long)row_b * b_layout.strides[0] + (long long)col * b_layout.strides[1]] : 0.0f;
    __syncthreads();
    for (int i = 0; i < 16; ++i) sum += A_shared[lr][i] * B_shared[i][lc];
    __syncthreads();
  }
  if (row < m && col < n) c[cbase + (long long)c_layout.offset + (long long)row * c_layout.strides[0]
                            + (long long)col * c_layout.strides[1]] = sum;
}
)";

// Turns a flat index into eight coordinates, last dimension first, and walks each buffer by its
// own signed strides. With trailing shape 2, 3 and i = 4, dimension 7 gives 4 % 3 = 1 and leaves
// 1, then dimension 6 gives 1. Unused dimensions must be 1, not 0, as the shape is a divisor.
// offsets[3] holds the element count. Meta is 144 bytes passed by value and indexed in a loop.
inline const char* kStridedKernel = R"(
struct Meta { unsigned int shape[8]; int a_strides[8]; int b_strides[8]; int out_strides[8]; unsigned int offsets[4]; };
extern "C" __global__ void unary_strided_kernel(Meta lmeta, const float* a, float* out) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= lmeta.offsets[3]) return;
  unsigned int rem = i;
  int a_off = (int)lmeta.offsets[0], b_off = (int)lmeta.offsets[1], o_off = (int)lmeta.offsets[2];
  for (int d = 7; d >= 0; --d) {
    unsigned int idx = rem % lmeta.shape[d];
    rem = rem / lmeta.shape[d];
    a_off += (int)idx * lmeta.a_strides[d];
    b_off += (int)idx * lmeta.b_strides[d];
    o_off += (int)idx * lmeta.out_strides[d];
  }
  float x = a[a_off];
  out[o_off] = x;
}
)";

// Prefix sum with one block per line and 64 threads, each taking a chunk. For len = 100 the chunk
// is 163 / 64 = 2: lane 49 covers 98 and 99, and later lanes have nothing but still meet the
// barriers. After the first pass lane 0 turns chunk totals into starting sums, so 3, 5, 2 becomes
// 0, 3, 8, and the last pass adds them. Bit 0 of offsets[2] selects the axis, bit 1 the direction.
// The launch must provide 64 floats of shared memory, and no more blocks than lines.
inline const char* kScanKernel = R"(
struct AxisScanMeta { unsigned int input_shape[2]; int input_strides[2]; int output_strides[2];
                      unsigned int _pre_offsets_pad[2]; unsigned int offsets[4]; };
__device__ unsigned int source_offset(const AxisScanMeta& meta, unsigned int row, unsigned int col) {
  return (unsigned int)((int)meta.offsets[0] + (int)row * meta.input_strides[0] + (int)col * meta.input_strides[1]);
}
__device__ unsigned int dest_offset(const AxisScanMeta& meta, unsigned int row, unsigned int col) {
  return (unsigned int)((int)meta.offsets[1] + (int)row * meta.output_strides[0] + (int)col * meta.output_strides[1]);
}
extern "C" __global__ void scan_kernel(AxisScanMeta meta, const float* input, float* output) {
  extern __shared__ float partial[];
  const unsigned int B = 64u;
  unsigned int line = blockIdx.x, lane = threadIdx.x;
  unsigned int rows = meta.input_shape[0], cols = meta.input_shape[1];
  unsigned int axis = meta.offsets[2] & 1;
  bool reverse = (meta.offsets[2] & 2) != 0;
  unsigned int len = axis == 0 ? rows : cols;
  unsigned int chunk_len = (len + B - 1) / B;
  unsigned int start = lane * chunk_len;
  unsigned int end = min(start + chunk_len, len);
  float local_acc = 0.0f;
  for (unsigned int s = start; s < end; ++s) {
    unsigned int idx = reverse ? len - 1 - s : s;
    unsigned int row = axis == 0 ? idx : line, col = axis == 0 ? line : idx;
    float lhs = local_acc; float rhs = input[source_offset(meta, row, col)];
    local_acc = lhs + rhs;
    output[dest_offset(meta, row, col)] = local_acc;
  }
  partial[lane] = local_acc;
  __syncthreads();
  if (lane == 0) {
    float prefix = 0.0f;
    for (unsigned int c = 0; c < B; ++c) { float total = partial[c]; partial[c] = prefix; float lhs = prefix; float rhs = total; prefix = lhs + rhs; }
  }
  __syncthreads();
  float prefix = partial[lane];
  for (unsigned int s = start; s < end; ++s) {
    unsigned int idx = reverse ? len - 1 - s : s;
    unsigned int row = axis == 0 ? idx : line, col = axis == 0 ? line : idx;
    unsigned int o = dest_offset(meta, row, col);
    float lhs = prefix; float rhs = output[o];
    output[o] = lhs + rhs;
  }
}
)";

// Maps two strided inputs to the larger absolute value, then takes the block maximum by the same
// halving tree as reduction_kernel. Threads past offsets[3] contribute 0, which cannot win over an
// absolute value. The shared array has no size in the source, so the launch must set aside 256
// floats, and the block must have 256 threads.
inline const char* kMapReductionKernel = R"(
struct MapReductionMeta { unsigned int shape[8]; int a_strides[8]; int b_strides[8]; unsigned int offsets[4]; };
extern "C" __global__ void map_reduction_kernel(MapReductionMeta meta, const float* a, const float* b, float* output) {
  extern __shared__ float shared_data[];
  unsigned int tid = threadIdx.x;
  unsigned int i = blockIdx.x * blockDim.x + tid;
  float value = 0.0f;
  if (i < meta.offsets[3]) {
    unsigned int rem = i;
    int a_off = (int)meta.offsets[0];
    int b_off = (int)meta.offsets[1];
    for (int dimension = 7; dimension >= 0; --dimension) {
      unsigned int index = rem % meta.shape[dimension];
      rem = rem / meta.shape[dimension];
      a_off += (int)index * meta.a_strides[dimension];
      b_off += (int)index * meta.b_strides[dimension];
    }
    float lhs = a[a_off]; float rhs = b[b_off];
    value = fabsf(lhs) > fabsf(rhs) ? fabsf(lhs) : fabsf(rhs);
  }
  shared_data[tid] = value;
  __syncthreads();
  for (unsigned int stride = 256 / 2; stride > 0; stride >>= 1) {
    if (tid < stride) { float lhs = shared_data[tid]; float rhs = shared_data[tid + stride]; shared_data[tid] = (rhs > lhs ? rhs : lhs); }
    __syncthreads();
  }
  if (tid == 0) output[blockIdx.x] = shared_data[0];
}
)";

// An output position splits into a quotient that indexes a and a remainder that indexes b. With b
// of 2 by 3, output row 5 and column 7 read a at (2, 1 + 1) and b at (1, 1). The range test must
// come before the divisions: an empty b makes rows or cols 0, so the threads return instead of
// dividing by zero.
inline const char* kKronKernel = R"(
struct MatrixLayout { unsigned int shape[2]; int strides[2]; unsigned int offset; unsigned int _pad[3]; };
extern "C" __global__ void kron_kernel(const float* a, const float* b, float* out,
                                       MatrixLayout a_layout, MatrixLayout b_layout, MatrixLayout out_layout) {
  unsigned int out_col = blockIdx.x * blockDim.x + threadIdx.x, out_row = blockIdx.y * blockDim.y + threadIdx.y;
  unsigned int b_rows = b_layout.shape[0], b_cols = b_layout.shape[1];
  unsigned int rows = a_layout.shape[0] * b_rows, cols = a_layout.shape[1] * b_cols;
  if (out_row >= rows || out_col >= cols) return;
  unsigned int a_row = out_row / b_rows, a_col = out_col / b_cols, b_row = out_row % b_rows, b_col = out_col % b_cols;
  int ao = (int)a_layout.offset + (int)a_row * a_layout.strides[0] + (int)a_col * a_layout.strides[1];
  int bo = (int)b_layout.offset + (int)b_row * b_layout.strides[0] + (int)b_col * b_layout.strides[1];
  int oo = (int)out_layout.offset + (int)out_row * out_layout.strides[0] + (int)out_col * out_layout.strides[1];
  out[oo] = a[ao] * b[bo];
}
)";

// One thread does all the work on a packed copy in scratch, which needs rows * cols floats, so
// input is left as it was. Gauss-Jordan elimination counts pivots for the rank. For 0 2 / 3 4 with
// tolerance 0, the row swap flips the sign, the pivots are 3 and 2, and the determinant is -6. The
// pivot row must be skipped while eliminating, or it would cancel itself. Without complete
// pivoting a column lacking a pivot is passed over and rank stays put; a determinant other than 0
// needs a square matrix of full rank.
inline const char* kMatrixPropertiesKernel = R"(
struct RankMeta { unsigned int shape[2]; int strides[2]; unsigned int offset; float tolerance; unsigned int _pad[2]; };
extern "C" __global__ void matrix_properties_kernel(RankMeta rank_meta, const float* input, float* scratch,
                                                    unsigned int* rank_out, float* det_out) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i != 0) return;
  unsigned int rows = rank_meta.shape[0], cols = rank_meta.shape[1];
  if (rows == 0 || cols == 0) { rank_out[0] = 0; det_out[0] = 0.0f; return; }
  bool square = rows == cols;
  float max_abs = 0.0f;
  for (unsigned int idx = 0; idx < rows * cols; ++idx) {
    unsigned int row = idx / cols, col = idx - row * cols;
    float v = input[(int)rank_meta.offset + (int)row * rank_meta.strides[0] + (int)col * rank_meta.strides[1]];
    scratch[idx] = v;
    float a = v < 0.0f ? -v : v;
    if (a > max_abs) max_abs = a;
  }
  if (max_abs <= 0.0f) { rank_out[0] = 0; det_out[0] = 0.0f; return; }
  // A positive tolerance pivots completely, the pivot after k others counted above
  // (k + 1) * tolerance * max|a|; zero pivots by rows only.
  bool complete = rank_meta.tolerance > 0.0f;
  unsigned int rank = 0;
  float det = 1.0f, sign = 1.0f;
  for (unsigned int col = 0; col < cols && rank < rows; ++col) {
    float threshold = max_abs * (rank_meta.tolerance * (float)(rank + 1));
    float pivot_abs = 0.0f; unsigned int pivot_row = rank, pivot_col = col, end = complete ? cols : col + 1;
    for (unsigned int r = rank; r < rows; ++r)
      for (unsigned int c = col; c < end; ++c) {
        float v = scratch[r * cols + c]; float a = v < 0.0f ? -v : v;
        if (a > pivot_abs) { pivot_abs = a; pivot_row = r; pivot_col = c; }
      }
    if (!(pivot_abs > threshold) && complete) break;
    if (pivot_abs > threshold) {
      if (pivot_col != col) {
        sign = -sign;
        for (unsigned int r = 0; r < rows; ++r) {
          float t = scratch[r * cols + col]; scratch[r * cols + col] = scratch[r * cols + pivot_col]; scratch[r * cols + pivot_col] = t;
        }
      }
      if (pivot_row != rank) {
        sign = -sign;
        for (unsigned int c = 0; c < cols; ++c) {
          float t = scratch[rank * cols + c]; scratch[rank * cols + c] = scratch[pivot_row * cols + c]; scratch[pivot_row * cols + c] = t;
        }
      }
      float pivot = scratch[rank * cols + col];
      if (square) det = det * pivot;
      for (unsigned int r = 0; r < rows; ++r) {
        if (r == rank) continue;
        float factor = scratch[r * cols + col] / pivot;
        for (unsigned int c = col; c < cols; ++c) scratch[r * cols + c] = scratch[r * cols + c] - factor * scratch[rank * cols + c];
      }
      rank = rank + 1;
    }
  }
  rank_out[0] = rank;
  det_out[0] = (square && rank == rows) ? sign * det : 0.0f;
}
)";

// One thread per row of a compressed sparse row matrix. row_ptr needs nrows + 1 entries, since row
// i spans row_ptr[i] up to row_ptr[i + 1]. An empty row has equal bounds and stores 0. Uneven row
// lengths make threads of a block leave the loop at different times.
inline const char* kSpmvKernel = R"(
extern "C" __global__ void spmv_kernel(const float* values, const unsigned int* col_indices, const unsigned int* row_ptr,
                                       const float* x, float* y, unsigned int nrows) {
  unsigned int row = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= nrows) return;
  float acc = 0.0f;
  for (unsigned int idx = row_ptr[row]; idx < row_ptr[row + 1]; ++idx) acc += values[idx] * x[col_indices[idx]];
  y[row] = acc;
}
)";

// One block updates one trailing column with the reflectors in ascending order, each working on
// the result of the one before. Threads take every 256th row, a halving tree sums the dot product,
// and the column loses beta * dot * v. The last barrier matters because start_row moves down by
// one per reflector, so the next round reads rows that other threads have just written. The early
// return depends only on the block, so no thread waits alone at a barrier. It needs 256 threads
// per block.
inline const char* kHouseholderKernel = R"(
struct HhMeta { unsigned int panel_rows, reflector_count, trail_cols, matrix_cols, k, _pad0, _pad1, _pad2; };
struct ReflectorMeta { unsigned int vector_offset; float beta; };
extern "C" __global__ void householder_kernel(const float* v_buf, float* a_buf, const ReflectorMeta* reflector_buf, HhMeta meta) {
  __shared__ float sdata[256];
  unsigned int col = meta.k + meta.reflector_count + blockIdx.x, tid = threadIdx.x;
  if (col >= meta.matrix_cols) return;
  for (unsigned int r = 0; r < meta.reflector_count; ++r) {
    unsigned int n_rows = meta.panel_rows - r, start_row = meta.k + r;
    unsigned int vo = reflector_buf[r].vector_offset; float beta = reflector_buf[r].beta;
    float partial = 0.0f;
    for (unsigned int row = tid; row < n_rows; row += 256) partial += v_buf[vo + row] * a_buf[(start_row + row) * meta.matrix_cols + col];
    sdata[tid] = partial;
    __syncthreads();
    for (unsigned int s = 128; s > 0; s >>= 1) { if (tid < s) sdata[tid] += sdata[tid + s]; __syncthreads(); }
    float dot = sdata[0];
    __syncthreads();
    for (unsigned int row = tid; row < n_rows; row += 256) a_buf[(start_row + row) * meta.matrix_cols + col] -= (beta * v_buf[vo + row]) * dot;
    __syncthreads();
  }
}
)";

// Applies the reflectors to q in place from last to first, one column per block, so starting from
// the identity builds the full m by m factor. With three reflectors j runs 2, 1, 0. The first
// entry of each vector comes from heads, because packed holds other data on its diagonal; the rest
// lie below it in column j. Rows advance by blockDim.x, but the summing tree starts at 128 and so
// needs 256 threads. reflector_count must not exceed m, or span would wrap.
inline const char* kQrAccumulateKernel = R"(
extern "C" __global__ void qr_accumulate_q_kernel(const float* packed, float* q, const float* heads, const float* betas,
                                                  unsigned int m, unsigned int n, unsigned int reflector_count) {
  __shared__ float partials[256];
  size_t column = blockIdx.x, tid = threadIdx.x;
  if (column >= m) return;
  for (unsigned int index = 0; index < reflector_count; ++index) {
    size_t j = reflector_count - 1 - index;
    size_t span = m - j;
    float partial = 0.0f;
    for (size_t lr = tid; lr < span; lr += blockDim.x) {
      float v = lr == 0 ? heads[j] : packed[(j + lr) * n + j];
      partial += v * q[(j + lr) * m + column];
    }
    partials[tid] = partial;
    __syncthreads();
    for (unsigned int w = 128; w > 0; w >>= 1) { if (tid < w) partials[tid] += partials[tid + w]; __syncthreads(); }
    float scaled = betas[j] * partials[0];
    __syncthreads();
    for (size_t lr = tid; lr < span; lr += blockDim.x) {
      float v = lr == 0 ? heads[j] : packed[(j + lr) * n + j];
      q[(j + lr) * m + column] -= scaled * v;
    }
    __syncthreads();
  }
}
)";

// Separates a factorization stored in one n by n array: below the diagonal goes to lower, the rest
// to upper, and lower gets the unit diagonal that the packed form leaves out. For n = 3, idx 5 is
// row 1, column 2, so it belongs to upper and lower gets 0. The block index is widened before the
// multiplication to keep the product in 64 bits. With total 0, threads return before dividing by
// n.
inline const char* kSplitPackedLuKernel = R"(
extern "C" __global__ void split_packed_lu_kernel(const float* packed, float* lower, float* upper,
                                                  unsigned long long n, unsigned long long total) {
  unsigned long long idx = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (idx >= total) return;
  unsigned long long row = idx / n, column = idx % n;
  float value = packed[idx];
  if (row > column) { lower[idx] = value; upper[idx] = 0.0f; }
  else if (row == column) { lower[idx] = 1.0f; upper[idx] = value; }
  else { lower[idx] = 0.0f; upper[idx] = value; }
}
)";

// Writes a rows by rows matrix from a two-dimensional grid. The values for zero and one are
// arguments, so the text has no constants of its own for them. Both coordinates are checked, as
// the grid can overhang on either side, and the index is widened before multiplying.
inline const char* kIdentityKernel = R"(
extern "C" __global__ void matrix_identity_kernel(float* out, unsigned int rows, float zero, float one) {
  unsigned int column = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int row = blockIdx.y * blockDim.y + threadIdx.y;
  if (row < rows && column < rows) { size_t index = (size_t)row * rows + column; out[index] = row == column ? one : zero; }
}
)";

// Subtracts the panel times its own transpose, touching only the part with col <= row. Only the
// row side is shared through a tile, since the threads of one tile row use the same panel values;
// the column side is read straight from panel, with a bound check on ki. The barriers stand
// outside the triangle test: threads above the diagonal still load tile slots for others. With
// panel_cols = 0 there are no tiles and trail keeps its values.
inline const char* kSyrkKernel = R"(
struct SyrkMeta { unsigned int shape[2]; int strides[2]; unsigned int offset; unsigned int panel_cols;
                  unsigned int panel_offset; unsigned int panel_stride; };
extern "C" __global__ void syrk_kernel(const float* panel, float* trail, SyrkMeta meta) {
  __shared__ float panel_row_shared[16][16];
  unsigned int tx = threadIdx.x, ty = threadIdx.y, col = blockIdx.x * 16 + tx, row = blockIdx.y * 16 + ty;
  unsigned int rows = meta.shape[0], cols = meta.shape[1];
  float sum = 0.0f;
  unsigned int tiles = (meta.panel_cols + 15) / 16;
  for (unsigned int t = 0; t < tiles; ++t) {
    panel_row_shared[ty][tx] = (row < rows && t * 16 + tx < meta.panel_cols)
        ? panel[meta.panel_offset + row * meta.panel_stride + t * 16 + tx] : 0.0f;
    __syncthreads();
    if (row < rows && col < cols && col <= row)
      for (unsigned int i = 0; i < 16; ++i) {
        unsigned int ki = t * 16 + i;
        if (ki < meta.panel_cols) sum += panel_row_shared[ty][i] * panel[meta.panel_offset + col * meta.panel_stride + ki];
      }
    __syncthreads();
  }
  if (row < rows && col < cols && col <= row) trail[(int)meta.offset + (int)row * meta.strides[0] + (int)col * meta.strides[1]] -= sum;
}
)";


// One thread folds one whole line in order, so no shared memory or barrier is needed. Axis 0 runs
// down the rows and stores into row 0 at column i; another value runs along row i and stores into
// column 0. For a 2 by 3 input, axis 0 needs three threads of work, the count held in offsets[3].
// A line of length 0 yields the identity.
inline std::string axis_reduction_kernel(const std::string& identity, const std::string& combine) {
  return R"(
struct AxisReductionMeta { unsigned int input_shape[2]; int input_strides[2]; int output_strides[2];
                           unsigned int _pre_offsets_pad[2]; unsigned int offsets[4]; };
extern "C" __global__ void axis_reduction_kernel(AxisReductionMeta meta, const float* input, float* output) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= meta.offsets[3]) return;
  unsigned int axis = meta.offsets[2];
  unsigned int len = axis == 0 ? meta.input_shape[0] : meta.input_shape[1];
  unsigned int orow = axis == 0 ? 0 : i, ocol = axis == 0 ? i : 0;
  float acc = )" + identity + R"(;
  for (unsigned int r = 0; r < len; ++r) {
    unsigned int row = axis == 0 ? r : i, col = axis == 0 ? i : r;
    int off = (int)meta.offsets[0] + (int)row * meta.input_strides[0] + (int)col * meta.input_strides[1];
    float lhs = acc; float rhs = input[off]; acc = )" + combine + R"(;
  }
  output[(int)meta.offsets[1] + (int)orow * meta.output_strides[0] + (int)ocol * meta.output_strides[1]] = acc;
})";
}

// The sum form of axis_reduction_kernel with a final division by the line length. That length is
// converted to float first; a zero-length line gives 0 / 0, which is NaN.
inline const char* kMeanAxisKernel = R"(
struct AxisReductionMeta { unsigned int input_shape[2]; int input_strides[2]; int output_strides[2];
                           unsigned int _pre_offsets_pad[2]; unsigned int offsets[4]; };
extern "C" __global__ void mean_axis_kernel(AxisReductionMeta meta, const float* input, float* output) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= meta.offsets[3]) return;
  unsigned int axis = meta.offsets[2];
  unsigned int len = axis == 0 ? meta.input_shape[0] : meta.input_shape[1];
  unsigned int orow = axis == 0 ? 0 : i, ocol = axis == 0 ? i : 0;
  float acc = 0.0f;
  for (unsigned int r = 0; r < len; ++r) {
    unsigned int row = axis == 0 ? r : i, col = axis == 0 ? i : r;
    acc += input[(int)meta.offsets[0] + (int)row * meta.input_strides[0] + (int)col * meta.input_strides[1]];
  }
  output[(int)meta.offsets[1] + (int)orow * meta.output_strides[0] + (int)ocol * meta.output_strides[1]] = acc / (float)len;
}
)";

// Sparse times dense, one thread per output element. With three columns, flat 7 is row 2, column
// 1, found by subtracting row * cols instead of a second division. The dense input is strided, but
// c is written packed by rows. If cols is 0, len is 0 and the threads return before the division.
inline const char* kSpmmKernel = R"(
struct SpmmMeta { unsigned int rows; unsigned int cols; int b_stride_row; int b_stride_col; unsigned int b_offset; };
extern "C" __global__ void spmm_kernel(SpmmMeta meta, const float* values, const unsigned int* col_indices,
                                       const unsigned int* row_ptr, const float* b, float* c) {
  unsigned int flat = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int len = meta.rows * meta.cols;
  if (flat >= len) return;
  unsigned int row = flat / meta.cols, col = flat - row * meta.cols;
  float acc = 0.0f;
  for (unsigned int idx = row_ptr[row]; idx < row_ptr[row + 1]; ++idx) {
    unsigned int b_row = col_indices[idx];
    acc += values[idx] * b[(int)meta.b_offset + (int)b_row * meta.b_stride_row + (int)col * meta.b_stride_col];
  }
  c[flat] = acc;
}
)";

// Subtracts a product from c in place, with the two-barrier tile loop of the matmul kernel. The
// metadata order is easy to mix up: shape is m, n, k, while strides and offsets run c, a, b. There
// is only a row stride, so elements of a row must be adjacent. For k = 0 the sum stays 0 and c
// keeps its values.
inline const char* kGemmKernel = R"(
struct GemmMeta { unsigned int shape[3]; unsigned int strides[3]; unsigned int offsets[3]; };
extern "C" __global__ void gemm_kernel(const float* a_buf, const float* b_buf, float* c_buf, GemmMeta meta) {
  __shared__ float tile_a[16][16];
  __shared__ float tile_b[16][16];
  unsigned int tx = threadIdx.x, ty = threadIdx.y, row = blockIdx.y * 16 + ty, col = blockIdx.x * 16 + tx;
  unsigned int m = meta.shape[0], n = meta.shape[1], k = meta.shape[2];
  float sum = 0.0f;
  unsigned int tiles = (k + 15) / 16;
  for (unsigned int t = 0; t < tiles; ++t) {
    tile_a[ty][tx] = (row < m && t * 16 + tx < k) ? a_buf[meta.offsets[1] + row * meta.strides[1] + t * 16 + tx] : 0.0f;
    tile_b[ty][tx] = (t * 16 + ty < k && col < n) ? b_buf[meta.offsets[2] + (t * 16 + ty) * meta.strides[2] + col] : 0.0f;
    __syncthreads();
    if (row < m && col < n) for (int i = 0; i < 16; ++i) sum += tile_a[ty][i] * tile_b[i][tx];
    __syncthreads();
  }
  if (row < m && col < n) c_buf[meta.offsets[0] + row * meta.strides[0] + col] -= sum;
}
)";

// Every kernel source the system's templates produce, with each operator text filled in.
struct NamedKernel {
  // Matches the `extern "C"` function in source, which stops name mangling, so it is also the
  // entry name in the PTX. It is not unique: the operator variants of a template share it.
  std::string name;
  // Complete CUDA C text that can be compiled alone, as each source brings the structs and helpers
  // it uses.
  std::string source;
};
// Returns 40 entries by value: 8 unary, 10 scalar and binary, 6 reductions and 16 fixed kernels. A
// new kernel must be added here to be part of the list.
inline std::vector<NamedKernel> system_kernels() {
  std::vector<NamedKernel> all;
  // `1.0 / x` has a double literal, so C rules widen x, divide in double and narrow the result
  // back to float. That brings 64-bit float instructions into an otherwise 32-bit kernel.
  for (const char* op : {"log(x)", "abs(x)", "cos(x)", "exp(x)", "-x", "sin(x)", "sqrt(x)", "1.0 / x"})
    all.push_back({"unary_kernel", unary_kernel(op)});
  for (const char* op : {"lhs + rhs", "lhs / rhs", "lhs * rhs", "pow(lhs, rhs)", "lhs - rhs"}) {
    all.push_back({"scalar_kernel", scalar_kernel(op)});
    all.push_back({"binary_kernel", binary_kernel(op)});
  }
  // Identity and combiner pairs for maximum, minimum and sum. They must be changed together: a
  // maximum starts from the lowest finite float, so a padding slot loses to any larger input,
  // whereas 0 would win over negative data.
  const char* combos[][2] = {{"-3.402823466e+38f", "(rhs > lhs ? rhs : lhs)"},
                             {"3.402823466e+38f", "(rhs < lhs ? rhs : lhs)"},
                             {"0.0f", "lhs + rhs"}};
  // Both reduction shapes get the same pairs, since their templates use the names `lhs` and `rhs`
  // alike.
  for (const auto& c : combos) {
    all.push_back({"reduction_kernel", reduction_kernel(c[0], c[1])});
    all.push_back({"axis_reduction_kernel", axis_reduction_kernel(c[0], c[1])});
  }
  all.push_back({"mean_axis_kernel", kMeanAxisKernel});
  all.push_back({"map_reduction_kernel", kMapReductionKernel});
  all.push_back({"scan_kernel", kScanKernel});
  all.push_back({"matmul_kernel", kMatmulKernel});
  all.push_back({"batched_matmul_kernel", kBatchedMatmulKernel});
  all.push_back({"kron_kernel", kKronKernel});
  all.push_back({"unary_strided_kernel", kStridedKernel});
  all.push_back({"matrix_identity_kernel", kIdentityKernel});
  all.push_back({"matrix_properties_kernel", kMatrixPropertiesKernel});
  all.push_back({"spmv_kernel", kSpmvKernel});
  all.push_back({"spmm_kernel", kSpmmKernel});
  all.push_back({"gemm_kernel", kGemmKernel});
  all.push_back({"syrk_kernel", kSyrkKernel});
  all.push_back({"householder_kernel", kHouseholderKernel});
  all.push_back({"qr_accumulate_q_kernel", kQrAccumulateKernel});
  all.push_back({"split_packed_lu_kernel", kSplitPackedLuKernel});
  return all;
}

}  // namespace cuda_standin
