// The parts of the CUDA runtime that need no driver: load-failure texts, the NVRTC
// search and compilation with the real NVRTC, kernel keys, geometry and templates,
// and the acquisition checks run against a scripted driver table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/stop.hpp"
#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_cuda/infrastructure/compiler.hpp"
#include "dravent_cuda/infrastructure/driver.hpp"
#include "dravent_cuda/infrastructure/kernel_cache.hpp"
#include "dravent_cuda/infrastructure/launch.hpp"
#include "dravent_cuda/infrastructure/utf8.hpp"
#include "support.hpp"

namespace cuda_test {
namespace {

namespace fs = std::filesystem;
using dravent_core::domain::AdapterUnavailable;
using dravent_core::domain::DeviceCreation;
using dravent_core::domain::Dispatch;

// ---- Driver load failures -------------------------------------------------------------------

TEST(DriverLoadError, EachStoredFailureHasItsVariantAndText) {
  // The alternative matters as much as the text: AdapterUnavailable stands for a driver or device
  // that is not there, DeviceCreation for one that is there but failed. The flag in
  // DriverLibraryError makes that choice for a library that did not open. For cuInit the code
  // does: 34 and 100 count as absent and are printed with their names, while 999 and -3 become
  // DeviceCreation with the bare number.
  const struct {
    DriverLoadError stored;
    AcceleratorError expected;
  } cases[] = {
      {DriverLibraryError{"libcuda.so.1", "libcuda.so.1: cannot open shared object file: No such file or directory",
                          true},
       AdapterUnavailable{"CUDA driver library libcuda.so.1: libcuda.so.1: cannot open shared object file: No such "
                          "file or directory"}},
      {DriverLibraryError{"libcuda.so.1", "libfoo.so.2: cannot open shared object file: No such file or directory",
                          false},
       DeviceCreation{"CUDA driver library libcuda.so.1: libfoo.so.2: cannot open shared object file: No such file "
                      "or directory"}},
      {DriverSymbolError{"undefined symbol: cuMemAllocAsync", "cuMemAllocAsync"},
       DeviceCreation{"CUDA driver required symbol cuMemAllocAsync: undefined symbol: cuMemAllocAsync"}},
      {DriverInitError{34}, AdapterUnavailable{"cuInit -> 34 (CUDA_ERROR_STUB_LIBRARY)"}},
      {DriverInitError{100}, AdapterUnavailable{"cuInit -> 100 (CUDA_ERROR_NO_DEVICE)"}},
      {DriverInitError{999}, DeviceCreation{"cuInit -> 999"}},
      {DriverInitError{-3}, DeviceCreation{"cuInit -> -3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_load_error_to_accelerator(c.stored), c.expected);
}

// The loader's text is the evidence here, and two things in it must agree: the file it names is
// the driver itself, and the reason is that no such file exists. An empty text proves neither, so
// it does not count as absent.
TEST(DriverLoadError, OnlyAMissingDriverFileIsAbsent) {
  const std::string_view name = "libcuda.so.1";
  EXPECT_TRUE(driver_library_absent(name, "libcuda.so.1: cannot open shared object file: No such file or directory"));
  // An installed driver with a missing dependency, a damaged file, or no access to it.
  EXPECT_FALSE(driver_library_absent(
      name, "libnvidia-ptxjitcompiler.so.1: cannot open shared object file: No such file or directory"));
  EXPECT_FALSE(driver_library_absent(name, "/usr/lib/x86_64-linux-gnu/libcuda.so.1: invalid ELF header"));
  EXPECT_FALSE(driver_library_absent(name, "libcuda.so.1: cannot open shared object file: Permission denied"));
  EXPECT_FALSE(driver_library_absent(name, ""));
}

// ---- NVRTC search and include probe -----------------------------------------------------------

TEST(NvrtcSearch, LibraryNameRule) {
  // The rows pin a rule that ignores case: a name starts with libnvrtc and ends in ".so",
  // optionally followed by dot-separated groups of digits. So "libnvrtc.so.12.4.127" passes, while
  // "libnvrtc.so.13." fails on its empty last group and "libnvrtc.so.13a" on its letter. The
  // builtins library shares the prefix and must be refused in either case, and so must a name with
  // a byte that is not UTF-8.
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {"libnvrtc.so", true},
      {"libnvrtc.so.13", true},
      {"libnvrtc.so.12.4.127", true},
      {"LIBNVRTC.SO", true},
      {"libnvrtc.alt.so.13", true},
      {"libnvrtc-builtins.so.13.0", false},
      {"libnvrtc-BUILTINS.so", false},
      {"libnvrtc.so.bak", false},
      {"libnvrtc.so.13.", false},
      {"libnvrtc.so.13a", false},
      {"libnvrtc.13", false},
      {"libnvrtc", false},
      {"nvrtc64_120_0.dll", false},
      {"libcuda.so.1", false},
      {"libnvrtc\xff.so", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nvrtc_library_name_matches(c.name), c.matches) << c.name;
}

// The probe's answer as a path, empty for "none", "error: ..." for an error.
std::string probe(const fs::path& library) {
  // The result nests an optional in an expected: an error, a search that found nothing, or a
  // directory. Flattening it to one string lets a test compare all three outcomes with EXPECT_EQ.
  auto r = find_cuda_include_dir_for_library(library);
  if (!r) return "error: " + r.error();
  return *r ? (*r)->string() : std::string();
}

// Each test gets its own tree, root/a/b/c, with the library file at the bottom and no headers
// until add_header places one. The file holds plain text, so the probe has to work from its path
// and cannot rely on loading it.
class IncludeProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test processes running at the same time from sharing a tree, which
    // TearDown of one would delete under the other.
    root = fs::temp_directory_path() / ("dravent_cuda_probe_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "a" / "b" / "c");
    library = root / "a" / "b" / "c" / "libnvrtc.so.13";
    std::ofstream(library) << "not a library";
  }
  void TearDown() override { fs::remove_all(root); }
  void add_header(const fs::path& dir) {
    fs::create_directories(dir / "include");
    std::ofstream(dir / "include" / "cuda_fp16.h") << "// header";
  }
  fs::path root;
  fs::path library;
};

// Headers are added from the farthest directory to the nearest, and earlier ones stay in place.
// Each new expectation therefore also shows that the nearer directory wins: a/include is the
// answer until a/b/include exists, which in turn gives way to a/b/c/include.
TEST_F(IncludeProbe, LooksInTheLibraryDirectoryAndTwoAboveIt) {
  EXPECT_EQ(probe(library), "");
  add_header(root);  // three levels up: out of reach
  EXPECT_EQ(probe(library), "");
  add_header(root / "a");
  EXPECT_EQ(probe(library), (root / "a" / "include").string());
  add_header(root / "a" / "b");
  EXPECT_EQ(probe(library), (root / "a" / "b" / "include").string());
  add_header(root / "a" / "b" / "c");
  EXPECT_EQ(probe(library), (root / "a" / "b" / "c" / "include").string());
}

TEST_F(IncludeProbe, ResolvesLinksBeforeSearching) {
  add_header(root / "a" / "b");
  fs::create_directories(root / "elsewhere");
  const fs::path link = root / "elsewhere" / "libnvrtc.so";
  // The link's own parents, elsewhere and root, hold no include directory. The header in a/b can
  // be reached only from the link's target, so searching from the unresolved path would not find
  // it.
  fs::create_symlink(library, link);
  EXPECT_EQ(probe(link), (root / "a" / "b" / "include").string());
}

TEST_F(IncludeProbe, UnresolvablePathsAndAddressesAreErrors) {
  const fs::path missing = root / "none" / "libnvrtc.so";
  // A path that cannot be resolved is reported as an error with the system's reason, unlike a
  // search that merely finds no header, which gives an empty answer.
  EXPECT_EQ(probe(missing), "error: NVRTC library path " + missing.string() + ": No such file or directory");

  int on_the_stack = 0;  // belongs to no loaded module
  auto lookup = find_cuda_include_dir(&on_the_stack);
  ASSERT_FALSE(lookup.has_value());
  EXPECT_TRUE(lookup.error().starts_with("NVRTC module lookup: ")) << lookup.error();
}

// ---- Compilation with the real NVRTC ------------------------------------------------------------

constexpr std::string_view kAddOne = R"(extern "C" __global__ void add_one(float* data, unsigned int n) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] += 1.0f;
}
)";

TEST(Compile, ProducesPtxForTheRequestedArchitecture) {
  ASSERT_NE(nvrtc_api(), nullptr) << "NVRTC is needed for these tests";
  auto ptx = compile_cuda_source_for_architecture(kAddOne, 80);
  ASSERT_TRUE(ptx.has_value()) << ptx.error();
  EXPECT_NE(ptx->find(".target sm_80"), std::string::npos);
  EXPECT_NE(ptx->find(".entry add_one"), std::string::npos);
  ASSERT_FALSE(ptx->empty());
  // NVRTC counts the terminating NUL in the PTX size it reports, so a string sized from it would
  // end in one unless it is stripped.
  EXPECT_NE(ptx->back(), '\0');
  // A second architecture shows that the number passed in reaches the compiler: 75 must yield
  // sm_75, which a fixed target would not.
  auto ptx75 = compile_cuda_source_for_architecture(kAddOne, 75);
  ASSERT_TRUE(ptx75.has_value()) << ptx75.error();
  EXPECT_NE(ptx75->find(".target sm_75"), std::string::npos);
}

TEST(Compile, SyntaxErrorsCarryTheCompilerLog) {
  auto r = compile_cuda_source_for_architecture("extern \"C\" __global__ void broken(float* p) { p[0] = ; }\n", 80);
  ASSERT_FALSE(r.has_value());
  // Code 6 is NVRTC's status for a compilation error. The prefix must match exactly, because the
  // rest of the message is taken as the log by cutting off the prefix's length.
  const std::string prefix = "nvrtcCompileProgram failed (code 6). Log:\n";
  ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
  const std::string log = r.error().substr(prefix.size());
  EXPECT_NE(log.find("kernel.cu"), std::string::npos) << log;  // the program name
  EXPECT_NE(log.find("error"), std::string::npos) << log;
  EXPECT_NE(log.back(), '\0');
}

TEST(Compile, RefusesSourceWithANulByte) {
  // The explicit length is needed, since a string built from the bare literal would stop at the
  // NUL. Six characters, the NUL and six more make 13, which puts the NUL at zero-based position
  // 6, as the message says.
  const std::string source("int x;\0int y;", 13);
  auto r = compile_cuda_source_for_architecture(source, 80);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 6");
}

TEST(Utf8, FirstErrorAndLossyForm) {
  // A truncated but so far valid sequence is replaced as one unit, so e2 82 gives one U+FFFD. In
  // ed a0 80, a surrogate, a0 may not follow ed, so the error is one byte long and the two stray
  // bytes after it are replaced singly, giving three. f4 90 80 80 lies above U+10FFFF and gives
  // four in the same way. Literals are split before "b" because a hex escape would otherwise take
  // it as another digit.
  const struct {
    std::string_view text;
    std::optional<std::string> error;
    std::string_view lossy;
  } cases[] = {
      {"plain \xce\xbb text", std::nullopt, "plain \xce\xbb text"},
      {"a\xff" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a\xef\xbf\xbd" "b"},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1", "x\xef\xbf\xbd"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0", "\xef\xbf\xbd("},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto err = utf8_first_error(c.text);
    EXPECT_EQ(err ? std::optional<std::string>(describe(*err)) : std::nullopt, c.error);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
  }
}

// ---- Keys, geometry, templates -------------------------------------------------------------------

std::uint64_t hash_of(const KernelKey& key) { return quelt_sync::hash_key(7, 11, key); }

// Each unequal pair differs in one field. If equality ignored that field, two different kernels
// would count as the same entry.
TEST(KernelKey, FieldsThatSeparateEntries) {
  using namespace kernel_ids;
  const KernelKey add = KernelKey::with_block(KernelKind::Binary, kAdd, 256);
  EXPECT_EQ(add, KernelKey::with_block(KernelKind::Binary, kAdd, 256));
  EXPECT_NE(add, KernelKey::with_block(KernelKind::Scalar, kAdd, 256));   // same operator, other family
  EXPECT_NE(add, KernelKey::with_block(KernelKind::Binary, kAdd, 128));   // block width
  EXPECT_NE(add, KernelKey::with_block(KernelKind::Binary, kSub, 256));   // operator
  EXPECT_NE(KernelKey::mean_axis(0, 256), KernelKey::mean_axis(1, 256));  // axis
  EXPECT_NE(KernelKey::axis_scan(kScan, ScanDirection::Forward, 0, 256),
            KernelKey::axis_scan(kScan, ScanDirection::Reverse, 0, 256));
  EXPECT_NE(KernelKey::with_block(KernelKind::MapReduction, kDot, 256),
            KernelKey::with_block(KernelKind::MapReduction, kSumOfSquares, 256));
  EXPECT_NE(KernelKey::fixed(KernelKind::Gemm), KernelKey::fixed(KernelKind::Syrk));
  EXPECT_EQ(KernelKey::matrix_identity().element_id, kF32ElementId);

  // Only the second word of an identity is hashed, but equality reads all 128 bits.
  const Identity128 twin{kAdd.first + 1, kAdd.second};
  const KernelKey other = KernelKey::with_block(KernelKind::Binary, twin, 256);
  EXPECT_NE(add, other);
  // Equal hashes for unequal keys are allowed, so a lookup must confirm a match with equality and
  // not trust the hash.
  EXPECT_EQ(hash_of(add), hash_of(other));
}

TEST(KernelKey, HashInputIsTheTagThenTheFamilyFieldsInOrder) {
  const KernelKey scan = KernelKey::axis_scan(kernel_ids::kScan, ScanDirection::Reverse, 1, 256);
  quelt_sync::SipHasher13 h(7, 11);
  // The first word, 7, is the tag of the axis-scan family. Identities contribute their second
  // word, and direction and axis are widened to 64 bits, while the block width goes in as 32 bits.
  // That makes 44 bytes; changing a width or the order changes the hash. The hasher's keys 7 and
  // 11 must match those in hash_of.
  const std::uint64_t words[] = {7, kernel_ids::kScan.second, kF32ElementId.second, 1 /* reverse */, 1 /* axis */};
  h.write(words, sizeof words);
  const std::uint32_t block = 256;
  h.write(&block, sizeof block);
  EXPECT_EQ(hash_of(scan), h.finish());

  // A family without further fields hashes its tag alone, 23 for Householder, with no padding for
  // the fields it lacks.
  quelt_sync::SipHasher13 fixed(7, 11);
  const std::uint64_t tag = 23;
  fixed.write(&tag, sizeof tag);
  EXPECT_EQ(hash_of(KernelKey::fixed(KernelKind::Householder)), fixed.finish());
}

// Kron does not take a block width and Binary cannot do without its fields, so each factory stops
// rather than build a key that misstates its family.
TEST(KernelKey, AFactoryRefusesAFamilyWithOtherFields) {
  EXPECT_THROW(KernelKey::with_block(KernelKind::Kron, kernel_ids::kKron, 256), base::Stop);
  EXPECT_THROW(KernelKey::fixed(KernelKind::Binary), base::Stop);
}

TEST(GridSize, CeilingInU32) {
  const std::uint64_t max_blocks = 4294967295ull;
  const struct {
    std::uint64_t n;
    std::uint32_t blocks;
  } cases[] = {{0, 0}, {1, 1}, {256, 1}, {257, 2}, {256 * max_blocks, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(grid_size(c.n, 256), c.blocks) << c.n;
  // 256 * 4294967295 is 1099511627520, the largest size that fits. One more element needs
  // 4294967296 blocks, one past the u32 range, and must fail instead of wrapping to 0. The message
  // reports the element count, not the block count.
  const std::uint64_t too_many = 256 * max_blocks + 1;
  EXPECT_EQ(grid_size(too_many, 256),
            AccelResult<std::uint32_t>(std::unexpected(Dispatch{"dispatch size 1099511627521 exceeds u32 grid range"})));
  EXPECT_EQ(kernel_name_cstring(3),
            AcceleratorError(Dispatch{"kernel name is not a valid CString: nul byte found in provided data at "
                                      "position: 3"}));
}

TEST(FillTemplate, ReplacesNumberedHolesOnly) {
  // With two holes, {0} and {1} are replaced, {0} at both places. The braces of the function body,
  // {x} and {} pass through untouched, so C source needs no escaping. A number with no matching
  // hole, such as {2}, stops.
  const std::string_view holes[] = {"float", "lhs + rhs"};
  EXPECT_EQ(fill_template("{0} f({0} a) { return {1}; } {x} {}", holes),
            "float f(float a) { return lhs + rhs; } {x} {}");
  EXPECT_THROW(fill_template("{2}", holes), base::Stop);
}

// ---- Acquisition checks against a scripted driver table ----------------------------------------

namespace scripted {
// The driver table holds plain function pointers, which cannot carry state, so the stubs share
// these globals. A test sets attribute_value or readback before the call it checks, and reads live
// and destroyed afterwards. Nothing resets them between tests.
std::atomic<int> attribute_value{0};
std::atomic<int> live{0};
std::atomic<int> destroyed{0};
std::uint32_t readback = 0;

CUresult get_attribute(int* v, CUdevice_attribute, CUdevice) {
  *v = attribute_value;
  return CUDA_SUCCESS;
}
CUresult set_current(CUcontext) { return CUDA_SUCCESS; }
CUresult get_current(CUcontext* c) {
  *c = nullptr;
  return CUDA_SUCCESS;
}
// Each allocation gets the same made-up address. That works because the stubs that receive it
// never dereference it; live tracks the balance of allocations and frees.
CUresult alloc_async(CUdeviceptr* p, std::size_t, CUstream) {
  *p = 0x1000;
  ++live;
  return CUDA_SUCCESS;
}
CUresult free_async(CUdeviceptr, CUstream) {
  --live;
  return CUDA_SUCCESS;
}
CUresult memset8(CUdeviceptr, unsigned char, std::size_t) { return CUDA_SUCCESS; }
CUresult htod(CUdeviceptr, const void*, std::size_t) { return CUDA_SUCCESS; }
// What comes back is whatever the test put in readback, since memset8 and htod discard their data.
// The source is a four-byte word, so n must not exceed 4.
CUresult dtoh(void* dst, CUdeviceptr, std::size_t n) {
  std::memcpy(dst, &readback, n);
  return CUDA_SUCCESS;
}
CUresult destroy(CUcontext) {
  ++destroyed;
  return CUDA_SUCCESS;
}

// Just the entries set here are scripted, so a test using this table must stay on paths that call
// no others.
DriverApi table() {
  DriverApi api;
  api.cuDeviceGetAttribute = get_attribute;
  api.cuCtxSetCurrent = set_current;
  api.cuCtxGetCurrent = get_current;
  api.cuMemAllocAsync = alloc_async;
  api.cuMemFreeAsync = free_async;
  api.cuMemsetD8_v2 = memset8;
  api.cuMemcpyHtoD_v2 = htod;
  api.cuMemcpyDtoH_v2 = dtoh;
  api.cuCtxDestroy_v2 = destroy;
  return api;
}
}  // namespace scripted

TEST(ScriptedDriver, NegativeAttributesAreRefused) {
  const DriverApi api = scripted::table();
  scripted::attribute_value = -5;
  EXPECT_EQ(read_device_attribute(api, 0, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, "l2_cache_size"),
            AccelResult<std::uint32_t>(
                std::unexpected(DeviceCreation{"CUDA device attribute l2_cache_size is negative: -5"})));
  // Zero is the boundary: it is accepted, and only values below it are refused.
  scripted::attribute_value = 0;
  EXPECT_EQ(read_device_attribute(api, 0, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, "l2_cache_size"), 0u);
  // The stub ignores which attribute is asked for, so major and minor both read 7 and combine to 7
  // * 10 + 7 = 77.
  scripted::attribute_value = 7;
  EXPECT_EQ(read_compute_capability(api, 0), ComputeCapability{77});
}

TEST(ScriptedDriver, SelfTestRefusesAWrongReadbackAndReleasesItsBuffer) {
  const DriverApi api = scripted::table();
  // The counter runs on across tests, so the check at the end compares against this starting
  // value.
  const int destroyed_before = scripted::destroyed;
  {
    CudaDevice device;
    // The context keeps a pointer to the table, so api is declared outside this block and outlives
    // the device. The handle 0x10 is made up and reaches only stubs.
    device.context = std::make_shared<CudaContext>(&api, reinterpret_cast<CUcontext>(0x10), true);
    // The self-test expects to read back 42, so 41 stands for a transfer that went wrong.
    scripted::readback = 41;
    EXPECT_EQ(run_transfer_self_test(device),
              AccelResult<void>(std::unexpected(DeviceCreation{"CUDA acquisition transfer readback mismatch"})));
    // The buffer must be freed on the failing path too, not only after a successful readback.
    EXPECT_EQ(scripted::live, 0);
    scripted::readback = 42;
    EXPECT_TRUE(run_transfer_self_test(device).has_value());
    EXPECT_EQ(scripted::live, 0);
  }
  EXPECT_EQ(scripted::destroyed, destroyed_before + 1);  // the last reference destroyed the context
}

}  // namespace
}  // namespace cuda_test
