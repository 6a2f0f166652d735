// Driver failures at every allocation and every launch of an operation: each gives
// its error and leaves no device memory behind. And the kernel-cache keys: which
// operations share a module and which compile their own.
#include <functional>

#include "dravent_cuda/application/axis_reduction.hpp"
#include "dravent_cuda/application/elementwise.hpp"
#include "dravent_cuda/application/linalg/kron.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "dravent_cuda/application/linalg/matpow.hpp"
#include "dravent_cuda/application/linalg/matrix_properties.hpp"
#include "dravent_cuda/application/linalg/norms.hpp"
#include "dravent_cuda/application/reduction.hpp"
#include "dravent_cuda/application/scan.hpp"
#include "dravent_cuda/application/sparse.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;
using namespace dravent_cuda::application::linalg;

class Faults : public OpsTest {};

TEST_F(Faults, EveryAllocationAndLaunchFailureReleasesEverything) {
  const std::vector<float> values = random_values(70000, 1);
  const F32Buffer x = upload(values);
  const F32Buffer square = upload(random_values(36, 2));
  // Values 1 and 2 at columns 0 and 2, with row starts 0, 1, 2, make the 2 × 3 matrix [1 0 0; 0 0
  // 2], one entry per row. The spmm entry below multiplies it by a 3 × 2 view of the first six
  // values of square.
  auto csr = nusk_ops::application::sparse::csr_from_parts({1.0f, 2.0f}, {0, 2}, {0, 1, 2}, 2, 3);
  ASSERT_TRUE(csr.has_value());
  auto matrix = dravent_cuda::infrastructure::cuda_upload_csr(device(), *csr);
  ASSERT_TRUE(matrix.has_value());
  const nusk::Layout1 l = contiguous1(values.size());
  const nusk::Layout2 six = contiguous2(6, 6);

  // run reduces a result to success or failure inside the lambda. The returned object is a
  // temporary there, so buffers it holds are released before the allocation count is compared.
  struct Operation {
    const char* name;
    std::function<bool()> run;  // true on success
  };
  const Operation operations[] = {
      {"exp", [&] { return cuda_unary_exp(device(), x).has_value(); }},
      {"sum", [&] { return cuda_sum(device(), x, 256).has_value(); }},
      {"norm_l2", [&] { return cuda_norm_l2(device(), x, l).has_value(); }},
      {"norm_max", [&] { return cuda_norm_max(device(), x, l, x, l).has_value(); }},
      {"mean_axis", [&] { return cuda_mean_axis(device(), square, six, 0, 256).has_value(); }},
      {"cumsum", [&] { return cuda_cumsum(device(), square, six, 1, false, 256).has_value(); }},
      {"matmul", [&] { return cuda_matmul_2d(device(), square, six, square, six).has_value(); }},
      {"batched", [&] {
         // The left side is two 3 × 6 matrices, 2 · 3 · 6 = 36 elements, the whole of square; the
         // right side is a single 6 × 3 matrix of 18 elements that serves both batches.
         const nusk::Layout3 l3{{2, 3, 6}, {18, 6, 1}, 0};
         return cuda_batched_matmul(device(), square, l3, square, nusk::Layout3{{1, 6, 3}, {18, 3, 1}, 0})
             .has_value();
       }},
      {"kron", [&] { return cuda_kron(device(), square, six, square, contiguous2(2, 2)).has_value(); }},
      {"matpow", [&] { return cuda_matpow(device(), square, six, 5).has_value(); }},
      {"rank", [&] { return cuda_matrix_rank_det(device(), square.ptr, square.len, six, 0.0f).has_value(); }},
      {"spmm", [&] { return cuda_spmm(device(), *matrix, square, contiguous2(3, 2)).has_value(); }},
  };
  for (const Operation& op : operations) {
    for (const char* entry : {"cuMemAllocAsync", "cuLaunchKernel"}) {
      bool succeeded = false;
      int failures = 0;
      // Fails the first call of the driver entry, then the second, and so on, until the operation
      // gets through. An operation with three allocations fails for call 1 to 3 and succeeds at 4.
      // One with 16 or more calls to the entry would run out of rounds and miss the success check
      // below.
      for (int call = 1; call <= 16 && !succeeded; ++call) {
        SCOPED_TRACE(::testing::Message() << op.name << " " << entry << " call " << call);
        const std::uint64_t before = device_allocations();
        standin().configure(std::string(entry) + "@" + std::to_string(call) + "=2");
        succeeded = op.run();
        failures += succeeded ? 0 : 1;
        // Disarms the injection before the next round, so it cannot reach beyond the operation it
        // was set for.
        standin().configure("");
        EXPECT_EQ(device_allocations(), before) << "nothing outlives the call";
      }
      // Without this check an operation that never calls the entry would succeed in the first
      // round and prove nothing.
      EXPECT_GT(failures, 0) << op.name << " calls " << entry;
      EXPECT_TRUE(succeeded) << op.name << " succeeds once the injected failure lies past its last " << entry;
    }
  }
}

TEST_F(Faults, KernelSharingFollowsTheKeys) {
  // A device of its own, so that every kernel below is compiled here first.
  auto acquired = dravent_cuda::infrastructure::acquire_cuda_device(0);
  ASSERT_TRUE(acquired.has_value()) << error_text(acquired);
  const CudaDevice& own = *acquired;
  const auto modules = [] { return loaded_modules(); };
  auto data = cuda_upload_f32(own, std::span<const float>(random_values(600, 3)));
  ASSERT_TRUE(data.has_value());
  const nusk::Layout1 l = contiguous1(600);

  // The count is taken anew before each step, so an expectation covers the modules added by that
  // step. The order of steps matters: max runs first so that norm_max adds just its own first
  // stage, and dot loads the sum's module before norm_l2 relies on it.
  std::uint64_t m = modules();
  ASSERT_TRUE(cuda_max(own, *data, 256).has_value());
  EXPECT_EQ(modules(), m + 1);
  m = modules();
  ASSERT_TRUE(cuda_norm_max(own, *data, l, *data, l).has_value());
  EXPECT_EQ(modules(), m + 1) << "the second stage shares the full max's module";
  m = modules();
  ASSERT_TRUE(cuda_dot(own, *data, l, *data, l).has_value());
  EXPECT_EQ(modules(), m + 2) << "the dot's first stage and the sum's module";
  m = modules();
  ASSERT_TRUE(cuda_norm_l2(own, *data, l).has_value());
  EXPECT_EQ(modules(), m + 2) << "the same source as the dot under its own identity, and the square root";
  m = modules();
  ASSERT_TRUE(cuda_scalar_add(own, *data, 1.0f).has_value());
  ASSERT_TRUE(cuda_binary_add(own, *data, *data).has_value());
  EXPECT_EQ(modules(), m + 2) << "array + float and array + array use two kernels";
  m = modules();
  ASSERT_TRUE(cuda_mean_axis(own, *data, contiguous2(20, 30), 0, 256).has_value());
  ASSERT_TRUE(cuda_mean_axis(own, *data, contiguous2(20, 30), 1, 256).has_value());
  // A repeat of the axis 1 call adds nothing: three calls, two modules.
  ASSERT_TRUE(cuda_mean_axis(own, *data, contiguous2(20, 30), 1, 256).has_value());
  EXPECT_EQ(modules(), m + 2) << "one module per axis";
}

}  // namespace
}  // namespace cuda_ops_test
