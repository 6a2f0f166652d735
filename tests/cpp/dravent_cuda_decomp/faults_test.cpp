// Driver failures injected at every call of every entry point the decompositions use:
// each run either succeeds or returns an error, and leaves no device memory or
// page-locked staging behind. And the decomposition kernel cache: its own entries,
// compiled once, and failures that are not cached.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "decomp_fixture.hpp"
#include "dravent_cuda/application/decomposition/cholesky.hpp"
#include "dravent_cuda/application/decomposition/kernels.hpp"
#include "dravent_cuda/application/decomposition/lu.hpp"
#include "dravent_cuda/application/decomposition/qr.hpp"
#include "dravent_cuda/application/decomposition/region.hpp"
#include "dravent_cuda/application/linalg/matpow.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;
using dravent_cuda::infrastructure::KernelKey;
using dravent_cuda::infrastructure::KernelKind;
using dravent_cuda::infrastructure::SharedKernel;

class Faults : public DecompTest {};

// Fails the first call of an entry point, then the second, and so on, until the chosen call lies
// past the last one the operation makes and the run succeeds. The allocation counts are compared
// after each run, so each early return is checked for what it still holds.
TEST_F(Faults, EveryDriverFailureIsReturnedAndLeavesNothingBehind) {
  // One more than the 64-column block, so that LU and Cholesky run a second panel and a trailing
  // update as well.
  const std::uint64_t n = 65;
  const F32Buffer general = upload(random_values(n * n, 11));
  const F32Buffer spd = upload(spd_matrix(n, 12));
  const F32Buffer tall = upload(random_values(40 * 33, 13));

  // The results stay local to `run` and are released when it returns, so the counts should be
  // unchanged after a success as well as after a failure.
  struct Operation {
    const char* name;
    std::vector<std::string> unused;  // entry points it never calls
    std::function<AccelResult<void>()> run;
  };
  const Operation operations[] = {
      {"lu and split",
       {"cuMemcpyHtoD_v2", "cuMemcpyDtoH_v2"},
       [&]() -> AccelResult<void> {
         auto lu = cuda_lu(device(), general, contiguous2(n, n));
         if (!lu) return std::unexpected(lu.error());
         // A failure here comes while the finished LU factor is still held, so the early return
         // has to release that too.
         auto split = cuda_split_packed_lu(device(), lu->factor, n);
         if (!split) return std::unexpected(split.error());
         return {};
       }},
      {"cholesky",
       {},
       [&]() -> AccelResult<void> {
         auto c = cuda_cholesky(device(), spd, contiguous2(n, n));
         if (!c) return std::unexpected(c.error());
         return {};
       }},
      {"qr and Q",
       {"cuMemcpyDtoH_v2"},
       [&]() -> AccelResult<void> {
         auto qr = cuda_qr(device(), tall, contiguous2(40, 33));
         if (!qr) return std::unexpected(qr.error());
         // As with the split above, a failure here leaves the completed factorisation to be
         // released.
         auto q = cuda_qr_accumulate_q(*qr, device());
         if (!q) return std::unexpected(q.error());
         return {};
       }},
  };
  const char* entries[] = {"cuMemAllocAsync",    "cuMemAllocHost_v2", "cuMemcpyDtoD_v2", "cuMemcpyHtoD_v2",
                           "cuMemcpyDtoH_v2",    "cuMemcpy2D_v2",     "cuMemcpy2DAsync_v2",
                           "cuStreamSynchronize", "cuLaunchKernel",    "cuMemsetD8_v2"};
  for (const Operation& op : operations) {
    // Warm the kernel cache, so that the counts below are those of the factorisation.
    ASSERT_TRUE(op.run().has_value()) << op.name;
    for (const char* entry : entries) {
      bool succeeded = false;
      int failures = 0;
      // With three calls to an entry, runs 1 to 3 fail and run 4 succeeds, giving failures = 3.
      // The limit of 400 ends the loop if a run never succeeds; the check after it then fails.
      for (int call = 1; call <= 400 && !succeeded; ++call) {
        SCOPED_TRACE(::testing::Message() << op.name << ": " << entry << " call " << call);
        // The counts are read afresh for each run, so a leak is reported at the call that caused
        // it and not again at the later ones.
        const std::uint64_t device_before = device_allocations();
        const std::uint64_t host_before = host_allocations();
        const std::size_t retained_before = retained_region_staging_count();
        // For the third cuLaunchKernel this reads "cuLaunchKernel@3=2": that call returns status
        // 2.
        standin().configure(std::string(entry) + "@" + std::to_string(call) + "=2");
        const AccelResult<void> r = op.run();
        // Cleared before the checks, so that the injected failure cannot reach the next run.
        standin().configure("");
        succeeded = r.has_value();
        if (!succeeded) {
          ++failures;
          // The leading space fits both message forms, "failed with code: 2" and "-> 2", and skips
          // the 2 inside names such as cuMemcpy2D_v2.
          EXPECT_NE(error_text(r).find(" 2"), std::string::npos) << "names the injected status: " << error_text(r);
        }
        EXPECT_EQ(device_allocations(), device_before) << "device memory outlives the call";
        // Staging that a failed read keeps on purpose is counted by the retained counter: if it
        // rises by one, one more host block is expected.
        EXPECT_EQ(host_allocations(), host_before + (retained_region_staging_count() - retained_before))
            << "staging outlives the call";
      }
      EXPECT_TRUE(succeeded) << op.name << " succeeds once the failure lies past its last " << entry;
      // An entry that is never called succeeds on the first run with no failure at all. Unless it
      // is listed as unused, that is an error here, since the loop would have tested nothing.
      if (std::find(op.unused.begin(), op.unused.end(), entry) == op.unused.end()) {
        EXPECT_GT(failures, 0) << op.name << " calls " << entry;
      }
    }
  }
}

class DecompositionKernelCache : public DecompTest {
 protected:
  // A device of its own, so that its caches start empty.
  CudaDevice fresh_device() const {
    auto acquired = dravent_cuda::infrastructure::acquire_cuda_device(0);
    EXPECT_TRUE(acquired.has_value()) << error_text(acquired);
    // ASSERT macros need a void function, so a failed acquisition is recorded and an empty device
    // returned; the callers stop on its null context.
    return acquired ? std::move(*acquired) : CudaDevice{};
  }
};

// Follows the driver's module count from a fresh device: one for the gemm kernel, two with the
// decompositions' identity, three with the matrix power's identity, and still three when the first
// identity is requested again.
TEST_F(DecompositionKernelCache, CompilesEachKernelOnceAndApartFromTheOperations) {
  const CudaDevice fresh = fresh_device();
  ASSERT_TRUE(fresh.context);
  const std::uint64_t modules_before = modules();

  // Racing first requests all get one usable kernel; the losers' modules are unloaded.
  std::vector<SharedKernel> got(4);
  // Each thread writes only its own slot of `got`, which has its full size beforehand, so only the
  // failure counter has to be atomic.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto k = get_or_compile_gemm_kernel(fresh, KernelKey::fixed(KernelKind::Gemm), "gemm_kernel");
      if (k)
        got[i] = *k;
      else
        ++failures;
    });
  // The joins come before any read of `got`, which has no other synchronisation.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Equality with the first entry shows that all four requests ended up with the same kernel,
  // whichever thread compiled it.
  for (const SharedKernel& k : got) {
    EXPECT_EQ(k, got[0]);
  }
  EXPECT_EQ(modules(), modules_before + 1);

  // The identity of the decompositions is compiled into their own cache, apart from
  // the matrix power's, with the same key.
  auto q = cuda_fill_identity(fresh, 3, 9);
  ASSERT_TRUE(q.has_value()) << error_text(q);
  EXPECT_EQ(modules(), modules_before + 2);
  auto ops_identity = dravent_cuda::infrastructure::cuda_alloc_f32(fresh, 9);
  ASSERT_TRUE(ops_identity.has_value());
  ASSERT_TRUE(dravent_cuda::application::linalg::cuda_fill_identity(fresh, *ops_identity, 3).has_value());
  EXPECT_EQ(modules(), modules_before + 3);
  auto again = cuda_fill_identity(fresh, 3, 9);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(modules(), modules_before + 3) << "a cached kernel is not compiled again";
  EXPECT_EQ(download(*again), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// All cases ask for the same key on one device, so a failure stored by an earlier case would show
// up in the next one as the wrong text or in the last request as an error.
TEST_F(DecompositionKernelCache, LoadFailuresAreReportedAndNotCached) {
  const CudaDevice fresh = fresh_device();
  ASSERT_TRUE(fresh.context);
  const KernelKey key = KernelKey::fixed(KernelKind::SplitPackedLu);
  struct Case {
    const char* settings;
    std::string want;
  };
  // The three cases stop at different points: before a module exists, after loading it, and after
  // loading it when the cleanup fails as well. The last message carries both statuses, the
  // lookup's first.
  const Case cases[] = {
      {"cuModuleLoadData@1=218", "cuModuleLoadData failed with code: 218"},
      {"cuModuleGetFunction@1=500", "cuModuleGetFunction('split_packed_lu_kernel') -> 500"},
      {"cuModuleGetFunction@1=500,cuModuleUnload@1=1",
       "cuModuleGetFunction('split_packed_lu_kernel') -> 500; cuModuleUnload during cleanup -> 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::uint64_t modules_before = modules();
    standin().configure(c.settings);
    auto k = get_or_compile_split_packed_lu_kernel(fresh, key, "split_packed_lu_kernel");
    // The injection has to end here, or it would still be set for the request after the loop.
    standin().configure("");
    EXPECT_EQ(error_text(k), dispatch_text(c.want));
    // A module whose unload failed stays loaded, as the release rules say.
    const bool unload_failed = std::string(c.settings).find("Unload") != std::string::npos;
    // A failed load adds no module and a failed lookup unloads its own, so both return to the
    // earlier count; only the failed unload leaves one more.
    EXPECT_EQ(modules(), modules_before + (unload_failed ? 1 : 0));
  }
  auto k = get_or_compile_split_packed_lu_kernel(fresh, key, "split_packed_lu_kernel");
  EXPECT_TRUE(k.has_value()) << "the next request compiles again: " << error_text(k);
}

}  // namespace
}  // namespace cuda_decomp_test
