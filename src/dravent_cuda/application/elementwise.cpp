/*
 * Runs float kernels on CUDA that compute output element i from element i of one or two buffers,
 * or of a buffer and a scalar. Public functions choose an operator and reach the shared steps
 * through unary, scalar or binary, which allocate the output, or through the two _into functions,
 * which write to the caller's buffer. Lengths and aliasing are checked first, then
 * launch_elementwise fetches the operator's kernel and launches it. A kernel is keyed by family,
 * operator identity and block width, so an operator's text and identity must change together.
 */
#include "dravent_cuda/application/elementwise.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;
namespace ids = infrastructure::kernel_ids;

// The grid is made of whole blocks, so it can hold more threads than there are elements, and the
// test on i stops the surplus. With n = 1000 and 256 threads per block, four blocks start 1024
// threads and the last 24 return without touching memory.
constexpr std::string_view kUnaryKernelTemplate = R"(
extern "C" __global__ void unary_kernel(const {0}* a, {0}* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  {0} x = a[i];
  out[i] = {1};
}
)";

constexpr std::string_view kScalarKernelTemplate = R"(
extern "C" __global__ void scalar_kernel(const {0}* input_ptr, {0} scalar, {0}* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  {0} lhs = input_ptr[i];
  {0} rhs = scalar;
  out[i] = {1};
}
)";

// Takes the same parameters in the same order as scalar_kernel, so one launch call serves both;
// only the values given to lhs and rhs are swapped.
constexpr std::string_view kScalarLeftKernelTemplate = R"(
extern "C" __global__ void scalar_left_kernel(const {0}* input_ptr, {0} scalar, {0}* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  {0} lhs = scalar;
  {0} rhs = input_ptr[i];
  out[i] = {1};
}
)";

constexpr std::string_view kBinaryKernelTemplate = R"(
extern "C" __global__ void binary_kernel(const {0}* lhs_in, const {0}* rhs_in, {0}* out, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  {0} lhs = lhs_in[i];
  {0} rhs = rhs_in[i];
  out[i] = {1};
}
)";

namespace {

// Keeps a kernel's cache kind, entry point and source together. The name must match the extern "C"
// function inside tmpl, because the kernel is fetched by that name.
struct Family {
  KernelKind kind;
  std::string_view name;
  std::string_view tmpl;
};
constexpr Family kUnary{KernelKind::Unary, "unary_kernel", kUnaryKernelTemplate};
constexpr Family kScalar{KernelKind::Scalar, "scalar_kernel", kScalarKernelTemplate};
// Division and power use the same operator identity here as in kScalar, so the separate kind is
// what keeps the two kernels' cache keys apart.
constexpr Family kScalarLeft{KernelKind::ScalarLeft, "scalar_left_kernel", kScalarLeftKernelTemplate};
constexpr Family kBinary{KernelKind::Binary, "binary_kernel", kBinaryKernelTemplate};

constexpr ElementwiseOperator kLog{ids::kLog, "log(x)"};
constexpr ElementwiseOperator kAbs{ids::kAbs, "abs(x)"};
constexpr ElementwiseOperator kCos{ids::kCos, "cos(x)"};
constexpr ElementwiseOperator kExp{ids::kExp, "exp(x)"};
constexpr ElementwiseOperator kNeg{ids::kNeg, "-x"};
constexpr ElementwiseOperator kSin{ids::kSin, "sin(x)"};
constexpr ElementwiseOperator kSqrt{ids::kSqrt, "sqrt(x)"};
constexpr ElementwiseOperator kRecip{ids::kRecip, "1.0 / x"};

// The launch once lengths and aliasing are checked: nothing for an empty output,
// else one thread per element. The kernels count in 32 bits, so 2^32 elements or
// more are refused before any launch.
template <typename... Inputs>
AccelResult<void> launch_elementwise(const CudaDevice& device, const Family& family, const ElementwiseOperator& op,
                                     std::uint32_t block, const F32Buffer& out, Inputs... inputs) {
  // The count comes from the output alone, so callers must first have matched its length to each
  // input, or the kernel would read past the shorter buffer.
  const std::uint64_t n = out.len;
  if (n == 0) return {};
  auto grid = infrastructure::grid_size(n, block);
  if (!grid) return fail(std::move(grid.error()));
  auto count = narrow_to_u32(n, "element count");
  if (!count) return fail(std::move(count.error()));
  // The key holds the kind, operator identity and block width but not op.text, so two texts under
  // one identity in the same family would share a key.
  auto kernel = fetch_kernel(device, KernelKey::with_block(family.kind, op.id, block), family.name, family.tmpl,
                             {"float", op.text});
  if (!kernel) return fail(std::move(kernel.error()));
  // The argument order must follow the kernel's parameter list: inputs first, then output, then
  // count. For a scalar family the inputs are the pointer followed by the float.
  return launch(device, **kernel, linear_config(*grid, block), inputs..., out.ptr, *count);
}

AccelResult<void> unary_into(const CudaDevice& device, const F32Buffer& input, const F32Buffer& out,
                             const ElementwiseOperator& op, std::uint32_t block) {
  if (out.len != input.len) return fail(LengthMismatch{out.len, input.len});
  if (addresses_alias(input.ptr, out.ptr)) return fail(alias_error("unary"));
  return launch_elementwise(device, kUnary, op, block, out, input.ptr);
}

AccelResult<F32Buffer> unary(const CudaDevice& device, const F32Buffer& input, const ElementwiseOperator& op) {
  auto out = infrastructure::cuda_alloc_f32(device, input.len);
  if (!out) return out;
  if (auto r = unary_into(device, input, *out, op, kBlockWidth); !r) return fail(std::move(r.error()));
  return out;
}

// The value travels as a launch argument and is no part of the kernel key, so one kernel serves
// every scalar for a given operator and family.
AccelResult<F32Buffer> scalar(const CudaDevice& device, const F32Buffer& input, float value,
                              const ElementwiseOperator& op, const Family& family = kScalar) {
  auto out = infrastructure::cuda_alloc_f32(device, input.len);
  if (!out) return out;
  if (out->len != input.len) return fail(LengthMismatch{out->len, input.len});
  if (addresses_alias(input.ptr, out->ptr)) return fail(alias_error("scalar"));
  if (auto r = launch_elementwise(device, family, op, kBlockWidth, *out, input.ptr, value); !r)
    return fail(std::move(r.error()));
  return out;
}

// Lengths are compared before the allocation, so a mismatch costs no device memory;
// cuda_binary_into compares them again because it can also be called directly.
AccelResult<F32Buffer> binary(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs,
                              const ElementwiseOperator& op) {
  if (lhs.len != rhs.len) return fail(LengthMismatch{lhs.len, rhs.len});
  auto out = infrastructure::cuda_alloc_f32(device, lhs.len);
  if (!out) return out;
  if (auto r = cuda_binary_into(device, lhs, rhs, *out, op.id, op.text); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

AccelResult<F32Buffer> cuda_unary_log(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kLog); }
AccelResult<F32Buffer> cuda_unary_abs(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kAbs); }
AccelResult<F32Buffer> cuda_unary_cos(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kCos); }
AccelResult<F32Buffer> cuda_unary_exp(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kExp); }
AccelResult<F32Buffer> cuda_unary_neg(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kNeg); }
AccelResult<F32Buffer> cuda_unary_sin(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kSin); }
AccelResult<F32Buffer> cuda_unary_recip(const CudaDevice& d, const F32Buffer& in) { return unary(d, in, kRecip); }

AccelResult<F32Buffer> cuda_unary_sqrt(const CudaDevice& device, const F32Buffer& input) {
  auto out = infrastructure::cuda_alloc_f32(device, input.len);
  if (!out) return out;
  if (auto r = cuda_unary_sqrt_into(device, input, *out, kBlockWidth); !r) return fail(std::move(r.error()));
  return out;
}

AccelResult<void> cuda_unary_sqrt_into(const CudaDevice& device, const F32Buffer& input, const F32Buffer& out,
                                       std::uint32_t block) {
  return unary_into(device, input, out, kSqrt, block);
}

AccelResult<F32Buffer> cuda_scalar_add(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kAddOperator);
}
AccelResult<F32Buffer> cuda_scalar_div(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kDivOperator);
}
AccelResult<F32Buffer> cuda_scalar_mul(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kMulOperator);
}
AccelResult<F32Buffer> cuda_scalar_pow(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kPowOperator);
}
AccelResult<F32Buffer> cuda_scalar_sub(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kSubOperator);
}
// With s = 1, an element of 4 gives 0.25 here and 4 in cuda_scalar_div.
AccelResult<F32Buffer> cuda_scalar_left_div(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kDivOperator, kScalarLeft);
}
// The exponent is now the element, so the shortcuts in kPowOperator are chosen per element: with s
// = 3, an element of 2 gives 3 * 3 and an element of 4 goes to powf.
AccelResult<F32Buffer> cuda_scalar_left_pow(const CudaDevice& d, const F32Buffer& in, float s) {
  return scalar(d, in, s, kPowOperator, kScalarLeft);
}

AccelResult<F32Buffer> cuda_binary_add(const CudaDevice& d, const F32Buffer& l, const F32Buffer& r) {
  return binary(d, l, r, kAddOperator);
}
AccelResult<F32Buffer> cuda_binary_div(const CudaDevice& d, const F32Buffer& l, const F32Buffer& r) {
  return binary(d, l, r, kDivOperator);
}
AccelResult<F32Buffer> cuda_binary_mul(const CudaDevice& d, const F32Buffer& l, const F32Buffer& r) {
  return binary(d, l, r, kMulOperator);
}
AccelResult<F32Buffer> cuda_binary_pow(const CudaDevice& d, const F32Buffer& l, const F32Buffer& r) {
  return binary(d, l, r, kPowOperator);
}
AccelResult<F32Buffer> cuda_binary_sub(const CudaDevice& d, const F32Buffer& l, const F32Buffer& r) {
  return binary(d, l, r, kSubOperator);
}

// The caller's op_text must be an expression in lhs and rhs, and op_id must belong to that text
// alone among binary operators. The two inputs may be the same buffer, since aliasing is tested
// only against the output.
AccelResult<void> cuda_binary_into(const CudaDevice& device, const F32Buffer& lhs, const F32Buffer& rhs,
                                   const F32Buffer& out, Identity128 op_id, std::string_view op_text) {
  if (lhs.len != rhs.len) return fail(LengthMismatch{lhs.len, rhs.len});
  if (out.len != lhs.len) return fail(LengthMismatch{out.len, lhs.len});
  if (addresses_alias(lhs.ptr, out.ptr)) return fail(alias_error("binary left"));
  if (addresses_alias(rhs.ptr, out.ptr)) return fail(alias_error("binary right"));
  return launch_elementwise(device, kBinary, ElementwiseOperator{op_id, op_text}, kBlockWidth, out, lhs.ptr,
                            rhs.ptr);
}

}  // namespace dravent_cuda::application
