// Operands beyond the 32-bit index arithmetic of the kernels are refused on the host
// before any launch, naming the field; a wrapped index would otherwise write out of
// bounds. Buffer records that are never allocated stand in for the large operands.
#include "dravent_cuda/application/axis_reduction.hpp"
#include "dravent_cuda/application/elementwise.hpp"
#include "dravent_cuda/application/linalg/kron.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "dravent_cuda/application/linalg/matrix_properties.hpp"
#include "dravent_cuda/application/linalg/norms.hpp"
#include "dravent_cuda/application/reduction.hpp"
#include "dravent_cuda/application/scan.hpp"
#include "dravent_cuda/application/sparse.hpp"
#include "dravent_cuda/application/strided.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;
using namespace dravent_cuda::application::linalg;

// One above the largest i32, 2147483647, and still valid as a u32.
constexpr std::uint64_t k2p31 = 1ull << 31;
// One above the largest u32, 4294967295; cut to 32 bits it would become 0.
constexpr std::uint64_t k2p32 = 1ull << 32;

// A 1 × 1 view of element 2^31 of a buffer that long: in range for u32 offsets, one
// past the signed range the kernels compute in.
const nusk::Layout2 kFarElement{{1, 1}, {1, 1}, k2p31};
// The number is the offset kFarElement reaches, 2^31, so a test varies just the label that names
// the operand.
std::string reach_text(const char* label) { return dispatch_text(std::string(label) + " 2147483648 exceeds i32 range"); }

class Limits : public OpsTest {};

TEST_F(Limits, ElementCountsBeyondU32) {
  // The three records carry different second arguments and equal lengths, so neither the length
  // check nor the alias check of the into calls answers before the count check.
  const F32Buffer a = fake_buffer(k2p32, 1);
  const F32Buffer b = fake_buffer(k2p32, 2);
  const F32Buffer out = fake_buffer(k2p32, 3);
  EXPECT_EQ(error_text(cuda_binary_into(device(), a, b, out, kAddOperator.id, kAddOperator.text)),
            dispatch_text("element count 4294967296 exceeds u32 range"));
  EXPECT_EQ(error_text(cuda_unary_sqrt_into(device(), a, out, 256)),
            dispatch_text("element count 4294967296 exceeds u32 range"));
  EXPECT_EQ(error_text(cuda_sum(device(), a, 256)), dispatch_text("CUDA reduction length 4294967296 exceeds u32 range"));
  // 65,536 × 65,536 elements: refused before the scratch copy is allocated.
  EXPECT_EQ(error_text(cuda_matrix_rank_det(device(), a.ptr, a.len, contiguous2(65536, 65536), 0.0f)),
            dispatch_text("rank element count 4294967296 exceeds u32 range"));
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(Limits, SpmmOutputBeyondU32IsRefusedBeforeAllocating) {
  // 65537 · 65537 = 4295098369, just past the u32 maximum. The matrix has no entries but a full
  // set of 65537 + 1 row starts.
  CudaCsrMatrix m(65537, 65537, fake_buffer(0, 1), fake_buffer<std::uint32_t>(0, 2),
                  fake_buffer<std::uint32_t>(65538, 3));
  const std::uint64_t before = device_allocations();
  // Zero strides map all positions of the dense operand to offset 0, so neither its storage nor
  // its reach is at fault and the refusal is about the output length.
  EXPECT_EQ(error_text(cuda_spmm(device(), m, fake_buffer(k2p32, 4), nusk::Layout2{{65537, 65537}, {0, 0}, 0})),
            dispatch_text("spmm output length 4295098369 exceeds u32 range"));
  EXPECT_EQ(device_allocations(), before);
}

TEST_F(Limits, ReachableOffsetsBeyondI32) {
  // With 2^31 + 1 elements the last valid offset is exactly 2^31, so the layout fits the buffer
  // and what remains to refuse is the i32 range.
  const F32Buffer far = fake_buffer(k2p31 + 1, 1);
  const F32Buffer other = fake_buffer(1, 2);
  const F32Buffer out = fake_buffer(1, 3);
  const nusk::Layout2 one = contiguous2(1, 1);
  EXPECT_EQ(error_text(cuda_matmul(device(), far, kFarElement, other, one, out, one)), reach_text("lhs reachable offset"));
  EXPECT_EQ(error_text(cuda_matmul(device(), other, one, far, kFarElement, out, one)), reach_text("rhs reachable offset"));
  // out moves to the right operand here, which keeps the three buffers distinct while far is the
  // output.
  EXPECT_EQ(error_text(cuda_matmul(device(), other, one, out, one, far, kFarElement)),
            reach_text("output reachable offset"));
  EXPECT_EQ(error_text(cuda_kron(device(), far, kFarElement, other, one)), reach_text("lhs reachable offset"));
  EXPECT_EQ(error_text(cuda_strided_copy(device(), far, kFarElement, out, one, 256)),
            reach_text("input reachable offset"));
  EXPECT_EQ(error_text(cuda_strided_copy(device(), other, one, far, kFarElement, 256)),
            reach_text("output reachable offset"));
  EXPECT_EQ(error_text(cuda_cumsum(device(), far, kFarElement, 0, false, 256)), reach_text("input reachable offset"));
  EXPECT_EQ(error_text(cuda_sum_axis(device(), far, kFarElement, 1, 256)), reach_text("input reachable offset"));
  EXPECT_EQ(error_text(cuda_matrix_rank_det(device(), far.ptr, far.len, kFarElement, 0.0f)),
            reach_text("rank reachable offset"));
  const nusk::Layout1 far1{{1}, {1}, k2p31};
  EXPECT_EQ(error_text(cuda_norm_l1(device(), far, far1, far, far1)), reach_text("input reachable offset"));
  EXPECT_EQ(error_text(cuda_trace(device(), far, kFarElement)), reach_text("input reachable offset"));

  // A real 1 × 1 matrix leaves the dense operand as the sole one out of range. Uploading it is no
  // kernel launch, so the empty launch list below still holds.
  auto csr = nusk_ops::application::sparse::csr_from_parts({2.0f}, {0}, {0, 1}, 1, 1);
  ASSERT_TRUE(csr.has_value());
  auto m = dravent_cuda::infrastructure::cuda_upload_csr(device(), *csr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(error_text(cuda_spmm(device(), *m, far, kFarElement)), reach_text("dense rhs reachable offset"));
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(Limits, KernelFieldNarrowing) {
  // The narrowing of each kernel field comes before the reach check and names it.
  const F32Buffer big = fake_buffer(k2p32 + 2, 1);
  // The two elements sit at offsets 0 and 2^31, both inside the buffer, yet the stride itself is
  // one past the i32 maximum, so the text names the stride and not the offset reached.
  const nusk::Layout1 wide_stride{{2}, {static_cast<std::int64_t>(k2p31)}, 0};
  EXPECT_EQ(error_text(cuda_norm_l1(device(), big, wide_stride, big, wide_stride)),
            dispatch_text("stride 2147483648 exceeds i32 range"));
  // Inside the buffer of 2^32 + 2 elements, but the offset's low 32 bits are all zero: unchecked
  // narrowing would read element 0.
  const nusk::Layout1 far_offset{{1}, {1}, k2p32};
  EXPECT_EQ(error_text(cuda_norm_max(device(), big, far_offset, big, far_offset)),
            dispatch_text("input offset 4294967296 exceeds u32 range"));
  const F32Buffer one = fake_buffer(1, 2);
  EXPECT_EQ(error_text(cuda_matmul(device(), big, nusk::Layout2{{1, 1}, {1, 1}, k2p32}, one, contiguous2(1, 1),
                                   fake_buffer(1, 3), contiguous2(1, 1))),
            dispatch_text("offset 4294967296 exceeds u32 range"));
  // This call breaks two rules, with an output that is also the left input and a row count of
  // 2^32. The alias text is expected, which fixes that check ahead of the narrowing; the next call
  // repeats the shapes with an output of its own and gets the dimension text.
  EXPECT_EQ(error_text(cuda_matmul(device(), big, nusk::Layout2{{k2p32, 1}, {0, 0}, 0}, one, contiguous2(1, 1),
                                   big, nusk::Layout2{{k2p32, 1}, {1, 0}, 0})),
            dispatch_text("output buffer must not alias either input buffer"));
  EXPECT_EQ(error_text(cuda_matmul(device(), big, nusk::Layout2{{k2p32, 1}, {0, 0}, 0}, one, contiguous2(1, 1),
                                   fake_buffer(k2p32, 4), nusk::Layout2{{k2p32, 1}, {1, 0}, 0})),
            dispatch_text("dimension 4294967296 exceeds u32 range"));
  EXPECT_TRUE(recorded_launches().empty());
}

}  // namespace
}  // namespace cuda_ops_test
