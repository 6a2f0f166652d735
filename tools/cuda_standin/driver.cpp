// The stand-in CUDA driver: the 27 driver entry points the runtime resolves, served
// from host memory, with PTX executed by the interpreter of this directory. It keeps
// the real driver's contracts that the runtime depends on: per-thread current
// contexts, status codes, launch limits, stream order (everything runs at submission),
// and sticky kernel faults that surface at the next synchronising call.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "control.hpp"
#include "dravent_cuda/infrastructure/driver_api.hpp"
#include "exec.hpp"
#include "memory.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "ptx.hpp"

// C linkage keeps the plain names that a dlsym lookup uses, and default visibility exports them
// even when the library is built with hidden symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace dravent_cuda::infrastructure;
using cuda_standin::AllocationTable;
using cuda_standin::kDeviceBase;

constexpr int kEntryCount = 27;
// The order must be that of kDriverEntryPoints: parse_settings turns a name into its index in that
// array, and injected() compares the index with these values. The assertion below checks the
// number of entries, not their order.
enum Entry : int {
  kCtxCreate, kCtxDestroy, kCtxGetCurrent, kCtxSetCurrent, kCtxSynchronize, kStreamSynchronize, kInit, kDeviceGet,
  kDeviceGetCount, kDeviceGetAttribute, kMemAlloc, kMemAllocAsync, kMemFree, kMemFreeAsync, kMemAllocHost,
  kMemFreeHost, kMemGetInfo, kMemsetD8, kMemcpyDtoD, kMemcpyDtoH, kMemcpyHtoD, kMemcpy2D, kMemcpy2DAsync,
  kModuleLoadData, kModuleGetFunction, kModuleUnload, kLaunchKernel,
};
static_assert(sizeof(kDriverEntryPoints) / sizeof(kDriverEntryPoints[0]) == kEntryCount);

// The ull suffix matters, as 4 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kDefaultTotalMemory = 4ull << 30;
// Serves both as the reported device attribute and as the limit that cuLaunchKernel enforces, so
// the two can't drift apart.
constexpr std::uint32_t kMaxSharedPerBlock = 48 * 1024;
// Past this many entries the launch log stops growing while the launch counter goes on.
constexpr std::size_t kLaunchLogLimit = 65536;

// One "<entry>@<n>=<status>" setting: `entry` indexes kDriverEntryPoints, `nth` counts from 1, and
// `onwards` marks the "+=" form that also covers the later calls.
struct InjectedFault {
  int entry = 0;
  std::uint64_t nth = 0;
  bool onwards = false;
  int status = 0;
};

// The initial values are the documented defaults. parse_settings starts from a fresh object, so
// configuring with just "quiet" also drops earlier faults and puts pools, memory and launches back
// to their defaults.
struct Settings {
  std::vector<InjectedFault> faults;
  bool pools = true;
  std::uint64_t total_memory = kDefaultTotalMemory;
  bool record_only = false;
  bool quiet = false;
};

// Builds the result in a local and assigns `out` at the very end, so a malformed text leaves the
// caller's settings as they were. A null or empty text is valid and gives the defaults.
bool parse_settings(const char* text, Settings& out, std::string& error) {
  Settings s;
  std::string all = text ? text : "";
  std::size_t pos = 0;
  // The condition is <= so that an empty text gets one pass with an empty item. `pos` then becomes
  // size + 1, which ends the loop. A semicolon separates items just as a comma does.
  while (pos <= all.size()) {
    std::size_t end = all.find_first_of(",;", pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    // For an item of blanks alone the search gives npos, and erasing from 0 with that count
    // removes everything. In the next line npos + 1 wraps to 0, which is harmless on the now empty
    // string.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) continue;
    // Accepts digits alone, because strtoull by itself would also take leading blanks and a sign,
    // and would turn "-1" into a huge count.
    auto number = [&](const std::string& v, std::uint64_t& n) {
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
      n = std::strtoull(v.c_str(), nullptr, 10);
      return true;
    };
    if (item == "quiet") { s.quiet = true; continue; }
    // For "cuMemAlloc_v2@2+=2" the key becomes "cuMemAlloc_v2@2+" and the value "2". The plus sign
    // therefore stays with the call number, where it is taken off below.
    const auto eq = item.rfind('=');
    if (eq == std::string::npos) { error = "setting without '=': " + item; return false; }
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    std::uint64_t n = 0;
    if (key == "pools") {
      if (value != "0" && value != "1") { error = "pools must be 0 or 1"; return false; }
      s.pools = value == "1";
    } else if (key == "memory") {
      if (!number(value, n) || n == 0) { error = "memory must be a positive byte count"; return false; }
      s.total_memory = n;
    } else if (key == "launches") {
      if (value != "run" && value != "record") { error = "launches must be run or record"; return false; }
      s.record_only = value == "record";
    } else {
      // Any key that is not one of the words above has to be a fault of the form entry@number.
      // Without the '@' it is reported as an unknown setting.
      const auto at = key.find('@');
      if (at == std::string::npos) { error = "unknown setting: " + item; return false; }
      InjectedFault f;
      const std::string name = key.substr(0, at);
      std::string count = key.substr(at + 1);
      f.entry = -1;
      for (int i = 0; i < kEntryCount; ++i) if (name == kDriverEntryPoints[i]) f.entry = i;
      if (f.entry < 0) { error = "unknown entry point: " + name; return false; }
      // With the count "2+" this sets `onwards` and leaves "2", so the second call and all later
      // ones match.
      if (!count.empty() && count.back() == '+') { f.onwards = true; count.pop_back(); }
      if (!number(count, f.nth) || f.nth == 0) { error = "call number must be 1 or more: " + item; return false; }
      char* endp = nullptr;
      const long st = std::strtol(value.c_str(), &endp, 10);
      // An empty value has to be tested separately, since strtol would leave endp at the
      // terminating NUL and the text would pass as 0.
      if (value.empty() || *endp != '\0') { error = "status must be a number: " + item; return false; }
      f.status = static_cast<int>(st);
      s.faults.push_back(f);
    }
  }
  out = std::move(s);
  return true;
}

// Held by shared_ptr so that a launch still running can record its fault even if another thread
// destroys the context meanwhile. `sticky` is atomic because that write happens without mu_. Once
// it is nonzero nothing resets it, so work can go on only in another context.
struct Context {
  std::uint64_t id = 0;
  std::atomic<int> sticky{0};
};

// Held by shared_ptr: the module map, the function records and a running launch each keep the
// decoded kernels alive. It refers back to its functions by id alone, so no ownership cycle
// arises.
struct ModuleRecord {
  std::uint64_t id = 0;
  std::uint64_t context = 0;
  cuda_standin::Module module;
  std::vector<std::uint64_t> function_ids;  // per kernel, 0 until looked up
};

// `kernel` is an index into module->module.kernels, which stays valid because the shared_ptr keeps
// the record.
struct FunctionRecord {
  std::shared_ptr<ModuleRecord> module;
  std::size_t kernel = 0;
};

struct LaunchEntry {
  DraventStandinLaunch info;
};

class Driver {
 public:
  // A malformed environment variable cannot be reported from here, so the text is kept and cuInit
  // fails with it. The settings stay at their defaults in the meantime.
  Driver() {
    std::string error;
    auto env = platform::env_var("DRAVENT_CUDA_STANDIN");
    if (env && !parse_settings(env->c_str(), settings_, error)) {
      settings_error_ = "DRAVENT_CUDA_STANDIN: " + error;
    }
    // Up to C++17 a default-constructed atomic has no defined value, so the counters need an
    // explicit start.
    for (auto& c : calls_) c.store(0);
    // hardware_concurrency may return 0 when the number is unknown, and at least one worker is
    // needed.
    workers_ = std::max(1u, std::thread::hardware_concurrency());
  }

  // ---- fault injection -----------------------------------------------------------------
  int injected(Entry e) {
    // The call is counted before any check, so calls that are later refused for bad arguments also
    // use up a number. fetch_add returns the old value, hence the + 1 for a count from 1.
    const std::uint64_t n = calls_[e].fetch_add(1) + 1;
    std::lock_guard lock(mu_);
    // The first match in the order of the text decides. With "cuInit@3=0,cuInit@2+=2" call 2 fails
    // with 2, call 3 matches the status 0 and goes through, and call 4 fails again.
    for (const auto& f : settings_.faults)
      if (f.entry == e && (n == f.nth || (f.onwards && n > f.nth))) return f.status;
    return 0;
  }

  // ---- state -----------------------------------------------------------------------------
  // Lock order: mu_ before mem_mu_; nothing holding mem_mu_ waits for mu_.
  std::mutex mu_;                         // contexts, modules, functions, settings, logs
  Settings settings_;
  std::string settings_error_;
  // One counter per Entry value, atomic because injected() increments it before taking mu_.
  std::atomic<std::uint64_t> calls_[kEntryCount];
  bool initialized_ = false;
  unsigned workers_ = 1;
  // Contexts, modules and functions share this sequence. It starts at 1, so 0 can mean "none", and
  // ids are not reused, so a stale handle cannot match a newer object.
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Context>> contexts_;
  std::map<std::uint64_t, std::shared_ptr<ModuleRecord>> modules_;
  std::map<std::uint64_t, FunctionRecord> functions_;
  // Host blocks from cuMemAllocHost_v2 with their sizes. cuMemFreeHost frees nothing that isn't a
  // key here.
  std::map<void*, std::size_t> pinned_;
  std::vector<DraventStandinLaunch> launches_;
  // Counts every launch that passed the checks, so it can exceed launches_.size() once the log is
  // full.
  std::size_t launch_count_ = 0;
  std::string last_error_;
  std::atomic<std::uint64_t> thread_instructions_{0};

  std::shared_mutex mem_mu_;              // the allocation table; kernels hold it shared
  // Keyed by the virtual start address, with the host block that backs it as part of the value.
  // The ordering is what lets device_range find the block around an address.
  AllocationTable table_;
  std::uint64_t next_address_ = kDeviceBase;
  // This total and the block count below cover allocations made through the memory calls. Module
  // variables sit in the table but are left out of both, so each place that erases from the table
  // must check which kind it has.
  std::uint64_t device_bytes_ = 0;
  std::uint64_t device_allocations_ = 0;

  // Takes mu_ itself, so a caller must hold neither mu_, which is not recursive, nor mem_mu_,
  // because of the lock order. The text is stored even when quiet; just the printing is skipped,
  // and it happens after the lock is released.
  void diagnose(const std::string& msg) {
    {
      std::lock_guard lock(mu_);
      last_error_ = msg;
      if (settings_.quiet) return;
    }
    std::fprintf(stderr, "cuda stand-in: %s\n", msg.c_str());
  }
};

void lock_for_fork();
void unlock_in_parent();
void reset_in_child();

Driver& driver() {
  static Driver* d = [] {
    auto* made = new Driver();  // never destroyed: driver calls may come from exit handlers
    // Registered together with the creation of the single Driver, so the handlers are installed
    // once.
    platform::on_fork(&lock_for_fork, &unlock_in_parent, &reset_in_child);
    return made;
  }();
  return *d;
}

// A child made by fork() has only the forking thread: a lock that another thread held
// at the fork would stay held there for good (a child making its own context would
// wait forever), and what it guards could be half changed. So the forking thread takes
// both locks, in their order: with mu_ held no new launch or copy can start, and the
// running ones finish and let go of mem_mu_. The parent then releases them. The child's
// copies are held in the name of a thread it does not have (a read-write lock knows its
// writer by thread id, so unlocking there would be taken for a reader's unlock), so
// it makes them anew, unlocked, over the consistent state they guarded.
void lock_for_fork() {
  Driver& d = driver();
  d.mu_.lock();
  d.mem_mu_.lock();
}

void unlock_in_parent() {
  Driver& d = driver();
  d.mem_mu_.unlock();
  d.mu_.unlock();
}

void reset_in_child() {
  Driver& d = driver();
  // Built over the old object without calling its destructor, because destroying a mutex that is
  // still held is undefined.
  new (&d.mem_mu_) std::shared_mutex();
  new (&d.mu_) std::mutex();
}

// Holds an id and not a pointer: when another thread destroys the context, this value goes stale
// and current_context simply fails to find it.
thread_local std::uint64_t t_current = 0;

// Handles are tagged ids, never pointers, so a stale handle is recognised, not followed.
constexpr std::uintptr_t kCtxTag = 1, kModTag = 2, kFunTag = 3;
// The low four bits carry the tag and the id sits above them. Id 5 with kModTag gives 5 << 4 | 2 =
// 0x52.
template <class H>
H make_handle(std::uint64_t id, std::uintptr_t tag) { return reinterpret_cast<H>(static_cast<std::uintptr_t>(id << 4 | tag)); }
// Returns 0 for a handle of another kind, which no lookup can match because ids start at 1. 0x52
// read with kModTag gives 5, and read with kFunTag gives 0.
template <class H>
std::uint64_t handle_id(H h, std::uintptr_t tag) {
  const auto v = reinterpret_cast<std::uintptr_t>(h);
  return (v & 0xF) == tag ? v >> 4 : 0;
}

bool is_legacy_stream(CUstream s) {
  const auto v = reinterpret_cast<std::uintptr_t>(s);
  return v == 0 || v == 1;  // null and CU_STREAM_LEGACY
}

// A host pointer inside the stand-in's device or window ranges is a device pointer
// used by mistake; copying through it would crash the host.
bool bad_host_pointer(const void* p) {
  return p == nullptr || reinterpret_cast<std::uintptr_t>(p) >= cuda_standin::kSharedWindow;
}

// Current context of the calling thread, or the status explaining why there is none.
CUresult current_context(Driver& d, std::shared_ptr<Context>& out) {
  // The caller holds mu_, which guards both the flag and the map. The shared_ptr handed out stays
  // valid after the caller releases it.
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  if (t_current == 0) return CUDA_ERROR_INVALID_CONTEXT;
  auto it = d.contexts_.find(t_current);
  if (it == d.contexts_.end()) return CUDA_ERROR_INVALID_CONTEXT;
  out = it->second;
  return CUDA_SUCCESS;
}

// The same, for calls that queue or wait for work: a faulted context stays faulted.
CUresult working_context(Driver& d, std::shared_ptr<Context>& out) {
  if (CUresult r = current_context(d, out)) return r;
  // The stored status is returned again on each such call, as reading it does not clear it.
  if (int s = out->sticky.load()) return static_cast<CUresult>(s);
  return CUDA_SUCCESS;
}

// Host address of a device range inside one live allocation (any context: unified
// addressing lets copies cross contexts), or null.
std::byte* device_range(Driver& d, CUdeviceptr p, std::size_t bytes) {
  // The caller holds mem_mu_, shared or exclusive, for as long as it uses the result. upper_bound
  // finds the first block that starts after p, so the one before it is the sole candidate.
  auto it = d.table_.upper_bound(p);
  if (it == d.table_.begin()) return nullptr;
  --it;
  const std::uint64_t off = p - it->first;
  // Written as a subtraction so that a huge `bytes` cannot overflow. In a block of 100 bytes,
  // offset 40 leaves 60: a request for 60 passes and one for 61 is refused.
  if (off >= it->second.size || bytes > it->second.size - off) return nullptr;
  return it->second.host + off;
}

// Needs mem_mu_ held exclusively. For 300 bytes the next address moves on by 512 + 4096 = 4608.
// Addresses only grow, so a freed pointer doesn't come to name a newer block, and an overrun lands
// in the gap and is caught by device_range.
std::uint64_t reserve_addresses(Driver& d, std::uint64_t bytes) {
  const std::uint64_t at = d.next_address_;
  // 256-byte alignment as the real allocator, and a gap so that neighbours never touch
  d.next_address_ += (bytes + 255) / 256 * 256 + 4096;
  return at;
}

// Shared by the plain and the asynchronous allocation call. mu_ is taken and released just to read
// the limit, before mem_mu_ is acquired. Taking the exclusive lock waits until running kernels and
// copies are done.
CUresult allocate_device(Driver& d, CUdeviceptr* out, std::size_t bytes, std::uint64_t context) {
  if (!out || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  std::uint64_t total;
  {
    std::lock_guard g(d.mu_);
    total = d.settings_.total_memory;
  }
  std::unique_lock lock(d.mem_mu_);
  // The inner min keeps the difference from wrapping when a new setting puts the total below what
  // is already in use. With a total of 1000 and 1500 bytes in use, 0 bytes remain and the request
  // is refused.
  if (bytes > total - std::min(total, d.device_bytes_)) return CUDA_ERROR_OUT_OF_MEMORY;
  auto* host = static_cast<std::byte*>(std::malloc(bytes));
  if (!host) return CUDA_ERROR_OUT_OF_MEMORY;
  // Fresh device memory is not zero on a GPU either; all-ones bytes (NaN as f32) make
  // a kernel that reads what nobody wrote visible in its results.
  std::memset(host, 0xFF, bytes);
  const std::uint64_t at = reserve_addresses(d, bytes);
  // The last field marks a module variable; false makes the block one that free_device accepts.
  d.table_[at] = cuda_standin::Allocation{bytes, host, context, false};
  d.device_bytes_ += bytes;
  ++d.device_allocations_;
  *out = at;
  return CUDA_SUCCESS;
}

// The pointer has to be the exact start of a block, as an address inside one finds no key. Module
// variables are refused because they belong to their module and are not part of the totals
// adjusted here.
CUresult free_device(Driver& d, CUdeviceptr p) {
  std::unique_lock lock(d.mem_mu_);
  auto it = d.table_.find(p);
  if (it == d.table_.end() || it->second.module_variable) return CUDA_ERROR_INVALID_VALUE;
  std::free(it->second.host);
  d.device_bytes_ -= it->second.size;
  --d.device_allocations_;
  d.table_.erase(it);
  return CUDA_SUCCESS;
}

// Leaves device_bytes_ and device_allocations_ alone, since variables were not added to them. An
// address that is no longer in the table is skipped, so a context destroyed in between does not
// cause a double free.
void free_module_variables(Driver& d, const cuda_standin::Module& m) {
  std::unique_lock lock(d.mem_mu_);
  for (const auto& g : m.globals) {
    auto it = d.table_.find(g.address);
    if (it == d.table_.end()) continue;
    std::free(it->second.host);
    d.table_.erase(it);
  }
}

// Passed to decode_module, which gets device addresses for the module's variables from it. The
// blocks are marked as module variables and carry the context id, so they go away with either the
// module or the context.
struct ModuleVarAllocator final : cuda_standin::VarAllocator {
  ModuleVarAllocator(Driver& d, std::uint64_t context) : d_(d), context_(context) {}
  std::uint64_t allocate(std::uint64_t bytes, const std::vector<std::uint8_t>& init) override {
    auto* host = static_cast<std::byte*>(std::calloc(bytes, 1));
    // A failed allocation is reported as address 0.
    if (!host) return 0;
    // A variable without an initialiser stays zero; its empty init has null data.
    if (!init.empty()) std::memcpy(host, init.data(), std::min<std::size_t>(init.size(), bytes));
    std::unique_lock lock(d_.mem_mu_);
    const std::uint64_t at = reserve_addresses(d_, bytes);
    d_.table_[at] = cuda_standin::Allocation{bytes, host, context_, true};
    return at;
  }
  Driver& d_;
  std::uint64_t context_;
};

void set_sticky(Context& c, int status) {
  int expected = 0;
  // Succeeds just once, from 0, so the first fault of a context is kept and later ones do not
  // replace it.
  c.sticky.compare_exchange_strong(expected, status);
}

// Both the plain and the asynchronous 2D copy end here. All checks come before the first byte is
// written, so a refused copy changes nothing.
CUresult copy_2d(Driver& d, const CUDA_MEMCPY2D* c) {
  if (!c) return CUDA_ERROR_INVALID_VALUE;
  auto side_ok = [](CUmemorytype t, CUarray a) {
    return (t == CU_MEMORYTYPE_HOST || t == CU_MEMORYTYPE_DEVICE) && a == nullptr;
  };
  if (!side_ok(c->srcMemoryType, c->srcArray) || !side_ok(c->dstMemoryType, c->dstArray)) return CUDA_ERROR_INVALID_VALUE;
  if (c->WidthInBytes == 0 || c->Height == 0) return CUDA_ERROR_INVALID_VALUE;
  // With a single row the pitch does not separate anything, so it may be smaller than the row.
  // With more rows, a pitch below offset plus width would make rows run into each other.
  if (c->Height > 1 && (c->srcPitch < c->srcXInBytes + c->WidthInBytes || c->dstPitch < c->dstXInBytes + c->WidthInBytes))
    return CUDA_ERROR_INVALID_VALUE;
  // Offset of the first byte: whole rows above it, then the distance into the row. With Y = 2,
  // pitch 256 and X = 16 that is 528.
  const std::size_t src_first = c->srcY * c->srcPitch + c->srcXInBytes;
  const std::size_t dst_first = c->dstY * c->dstPitch + c->dstXInBytes;
  // The last row counts with its width and not its full pitch, so a copy may end exactly at the
  // end of a block. Three rows of 100 bytes at pitch 256 span 2 * 256 + 100 = 612 bytes.
  const std::size_t src_span = (c->Height - 1) * c->srcPitch + c->WidthInBytes;
  const std::size_t dst_span = (c->Height - 1) * c->dstPitch + c->WidthInBytes;
  // Held until the rows are copied, because freeing a block needs this lock exclusively.
  std::shared_lock lock(d.mem_mu_);
  const std::byte* src;
  std::byte* dst;
  if (c->srcMemoryType == CU_MEMORYTYPE_DEVICE) {
    src = device_range(d, c->srcDevice + src_first, src_span);
    if (!src) return CUDA_ERROR_INVALID_VALUE;
  } else {
    if (bad_host_pointer(c->srcHost)) return CUDA_ERROR_INVALID_VALUE;
    src = static_cast<const std::byte*>(c->srcHost) + src_first;
  }
  if (c->dstMemoryType == CU_MEMORYTYPE_DEVICE) {
    dst = device_range(d, c->dstDevice + dst_first, dst_span);
    if (!dst) return CUDA_ERROR_INVALID_VALUE;
  } else {
    if (bad_host_pointer(c->dstHost)) return CUDA_ERROR_INVALID_VALUE;
    dst = static_cast<std::byte*>(c->dstHost) + dst_first;
  }
  // Goes row by row so that the bytes between the rows stay untouched. memmove allows the source
  // and target of one row to overlap.
  for (std::size_t row = 0; row < c->Height; ++row)
    std::memmove(dst + row * c->dstPitch, src + row * c->srcPitch, c->WidthInBytes);
  return CUDA_SUCCESS;
}

// `known` tells an attribute whose value is 0 from one that is not supported. The block and grid
// limits are repeated as literals in cuLaunchKernel, so a change here has to be made there too.
int attribute_value(Driver& d, int attr, bool& known) {
  known = true;
  switch (attr) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: return 64;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: return static_cast<int>(kMaxSharedPerBlock);
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: return 65536;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: return 32;
    case CU_DEVICE_ATTRIBUTE_MAX_PITCH: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK: return 65536;
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: return 1410000;
    // Reports the worker count that run_kernel is given, so the value depends on the host machine.
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: return static_cast<int>(d.workers_);
    case CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE: return 40 * 1024 * 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: return 2048;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: return 1;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: return 8;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: return 0;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR: return 164 * 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR: return 65536;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: {
      // Locks mu_, so attribute_value must be called without it.
      std::lock_guard g(d.mu_);
      return d.settings_.pools ? 1 : 0;
    }
    default: known = false; return 0;
  }
}

}  // namespace

// Must be the first statement of an entry point: it declares `d`, counts the call and returns an
// injected status before anything else happens. The final semicolon comes from the place of use.
#define INJECT(entry)                                 \
  Driver& d = driver();                               \
  if (int injected_ = d.injected(entry)) return static_cast<CUresult>(injected_)

// ---- initialisation and device ---------------------------------------------------------------

STANDIN_EXPORT CUresult cuInit(unsigned int flags) {
  INJECT(kInit);
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard lock(d.mu_);
  // A bad environment setting is reported here on each cuInit until dravent_standin_configure
  // accepts a valid text, which clears it.
  if (!d.settings_error_.empty()) {
    std::fprintf(stderr, "cuda stand-in: %s\n", d.settings_error_.c_str());
    return CUDA_ERROR_INVALID_VALUE;
  }
  d.initialized_ = true;
  return CUDA_SUCCESS;
}

// There is exactly one device, so 0 is the sole valid ordinal and also the device value handed
// out.
STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  INJECT(kDeviceGet);
  std::lock_guard lock(d.mu_);
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  *device = 0;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
  INJECT(kDeviceGetCount);
  std::lock_guard lock(d.mu_);
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = 1;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  INJECT(kDeviceGetAttribute);
  {
    // In a scope of its own because attribute_value may lock mu_ again for the pools attribute,
    // and locking a std::mutex twice on one thread would deadlock.
    std::lock_guard lock(d.mu_);
    if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  }
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  bool known = false;
  const int v = attribute_value(d, attrib, known);
  // `pi` is written just for a known attribute, so a failed query leaves the caller's value alone.
  if (!known) return CUDA_ERROR_INVALID_VALUE;
  *pi = v;
  return CUDA_SUCCESS;
}

// ---- contexts ---------------------------------------------------------------------------------

STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
  INJECT(kCtxCreate);
  std::lock_guard lock(d.mu_);
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  // Accepts flags within the low five bits, whose lowest three must be 0, 1, 2 or 4. So 0x18
  // passes, while 0x3, 0x5 and 0x20 are refused.
  if (!pctx || (flags & ~0x1Fu) != 0 || (flags & 0x7u) > 4 || (flags & 0x7u) == 3) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  auto c = std::make_shared<Context>();
  c->id = d.next_id_++;
  d.contexts_[c->id] = c;
  // The new context becomes current on the calling thread alone; other threads have to call
  // cuCtxSetCurrent.
  t_current = c->id;
  *pctx = make_handle<CUcontext>(c->id, kCtxTag);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
  INJECT(kCtxDestroy);
  // Keeps the module records alive past the locked scopes. Being declared before both locks, it is
  // destroyed after them, so this function's own references are dropped with no lock held.
  std::vector<std::shared_ptr<ModuleRecord>> dropped;
  std::uint64_t id;
  {
    std::lock_guard lock(d.mu_);
    if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
    // Uses the handle's id and not the current context, so a thread can destroy a context that
    // isn't current on it, and a faulted one as well.
    id = handle_id(ctx, kCtxTag);
    auto it = d.contexts_.find(id);
    if (id == 0 || it == d.contexts_.end()) return CUDA_ERROR_INVALID_CONTEXT;
    d.contexts_.erase(it);
    for (auto m = d.modules_.begin(); m != d.modules_.end();) {
      if (m->second->context == id) {
        // Ids that are still 0, for kernels nobody looked up, erase nothing because no function
        // has that id.
        for (std::uint64_t f : m->second->function_ids) d.functions_.erase(f);
        dropped.push_back(m->second);
        m = d.modules_.erase(m);
      } else {
        ++m;
      }
    }
    // Other threads may keep this id as their current one. Their next call that needs a context
    // gets CUDA_ERROR_INVALID_CONTEXT from the failed lookup.
    if (t_current == id) t_current = 0;
  }
  // Everything the context owned goes with it, as on a real device.
  std::unique_lock lock(d.mem_mu_);
  // Covers module variables too, and lowers the totals just for the blocks that were counted in
  // them. The exclusive lock above waits for running kernels, so no block is freed while one uses
  // it.
  for (auto it = d.table_.begin(); it != d.table_.end();) {
    if (it->second.context == id) {
      std::free(it->second.host);
      if (!it->second.module_variable) {
        d.device_bytes_ -= it->second.size;
        --d.device_allocations_;
      }
      it = d.table_.erase(it);
    } else {
      ++it;
    }
  }
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxGetCurrent(CUcontext* pctx) {
  INJECT(kCtxGetCurrent);
  std::lock_guard lock(d.mu_);
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  *pctx = t_current ? make_handle<CUcontext>(t_current, kCtxTag) : nullptr;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
  INJECT(kCtxSetCurrent);
  std::lock_guard lock(d.mu_);
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  // Null is valid and detaches the thread from its context.
  if (ctx == nullptr) { t_current = 0; return CUDA_SUCCESS; }
  const std::uint64_t id = handle_id(ctx, kCtxTag);
  // A refused handle leaves the thread's current context as it was. A faulted context can still be
  // made current; the calls that need a working one will refuse it.
  if (id == 0 || !d.contexts_.count(id)) return CUDA_ERROR_INVALID_CONTEXT;
  t_current = id;
  return CUDA_SUCCESS;
}

// Work runs when it is submitted, so waiting only reports what the work left behind.
STANDIN_EXPORT CUresult cuCtxSynchronize() {
  INJECT(kCtxSynchronize);
  std::lock_guard lock(d.mu_);
  std::shared_ptr<Context> c;
  return working_context(d, c);
}

STANDIN_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
  INJECT(kStreamSynchronize);
  std::lock_guard lock(d.mu_);
  std::shared_ptr<Context> c;
  // The context is examined before the stream, so a sticky fault is reported even when the stream
  // handle is invalid too.
  if (CUresult r = working_context(d, c)) return r;
  return is_legacy_stream(stream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// ---- memory -----------------------------------------------------------------------------------

namespace {
// Releases mu_ on return, so the caller is free to take mem_mu_ or mu_ afterwards. The shared_ptr
// keeps the Context object alive from then on.
CUresult context_for_memory(Driver& d, std::shared_ptr<Context>& c) {
  std::lock_guard lock(d.mu_);
  return working_context(d, c);
}
}  // namespace

// The context id is stored with the block, which is how cuCtxDestroy_v2 finds what to release.
STANDIN_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* dptr, std::size_t bytesize) {
  INJECT(kMemAlloc);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  return allocate_device(d, dptr, bytesize, c->id);
}

STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
  INJECT(kMemFree);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  return free_device(d, dptr);
}

#ifndef DRAVENT_STANDIN_WITHOUT_ASYNC_ALLOC
// Apart from the pool and stream checks this is the plain allocation, and the block is usable on
// return. Both kinds live in the same table, so cuMemFree_v2 can release a block made here.
STANDIN_EXPORT CUresult cuMemAllocAsync(CUdeviceptr* dptr, std::size_t bytesize, CUstream stream) {
  INJECT(kMemAllocAsync);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  {
    std::lock_guard lock(d.mu_);
    if (!d.settings_.pools) return CUDA_ERROR_NOT_SUPPORTED;
  }
  if (!is_legacy_stream(stream)) return CUDA_ERROR_INVALID_HANDLE;
  return allocate_device(d, dptr, bytesize, c->id);
}

// Queued work has already run, so the memory can go back at once.
STANDIN_EXPORT CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream stream) {
  INJECT(kMemFreeAsync);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  {
    std::lock_guard lock(d.mu_);
    if (!d.settings_.pools) return CUDA_ERROR_NOT_SUPPORTED;
  }
  if (!is_legacy_stream(stream)) return CUDA_ERROR_INVALID_HANDLE;
  return free_device(d, dptr);
}
#endif

// Uses current_context, so it still works in a faulted context. mu_ is held throughout because it
// guards pinned_.
STANDIN_EXPORT CUresult cuMemAllocHost_v2(void** pp, std::size_t bytesize) {
  INJECT(kMemAllocHost);
  std::lock_guard lock(d.mu_);
  std::shared_ptr<Context> c;
  if (CUresult r = current_context(d, c)) return r;
  if (!pp || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  void* p = std::malloc(bytesize);
  if (!p) return CUDA_ERROR_OUT_OF_MEMORY;
  d.pinned_[p] = bytesize;
  *pp = p;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemFreeHost(void* p) {
  INJECT(kMemFreeHost);
  std::lock_guard lock(d.mu_);
  if (!d.initialized_) return CUDA_ERROR_NOT_INITIALIZED;
  // The pointer must be one that cuMemAllocHost_v2 returned. Null, an inner address or a second
  // free finds no key and is refused before std::free is reached.
  auto it = d.pinned_.find(p);
  if (it == d.pinned_.end()) return CUDA_ERROR_INVALID_VALUE;
  std::free(p);
  d.pinned_.erase(it);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemGetInfo_v2(std::size_t* free, std::size_t* total) {
  INJECT(kMemGetInfo);
  std::uint64_t all;
  {
    // mu_ is released before mem_mu_ is taken, so the limit and the usage come from two moments.
    // The min in the subtraction below makes the free size 0 when the limit was lowered under the
    // current usage.
    std::lock_guard lock(d.mu_);
    std::shared_ptr<Context> c;
    if (CUresult r = current_context(d, c)) return r;
    all = d.settings_.total_memory;
  }
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  std::shared_lock lock(d.mem_mu_);
  *total = all;
  *free = all - std::min(all, d.device_bytes_);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, std::size_t count) {
  INJECT(kMemsetD8);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  if (count == 0) return CUDA_ERROR_INVALID_VALUE;  // the runtime never clears nothing
  // Shared is enough although bytes are written: the lock protects the table and the lifetime of
  // its blocks, not their contents. Ordering accesses to the same bytes is up to the callers.
  std::shared_lock lock(d.mem_mu_);
  std::byte* p = device_range(d, dst, count);
  if (!p) return CUDA_ERROR_INVALID_VALUE;
  std::memset(p, value, count);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, std::size_t bytes) {
  INJECT(kMemcpyHtoD);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  if (bytes == 0 || bad_host_pointer(src)) return CUDA_ERROR_INVALID_VALUE;
  std::shared_lock lock(d.mem_mu_);
  // The whole range must lie inside one live block, so a copy that would run past its end is
  // refused as a whole and not cut short.
  std::byte* p = device_range(d, dst, bytes);
  if (!p) return CUDA_ERROR_INVALID_VALUE;
  std::memcpy(p, src, bytes);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, std::size_t bytes) {
  INJECT(kMemcpyDtoH);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  // The test catches a device address passed as the host side, which would otherwise be written to
  // as ordinary memory.
  if (bytes == 0 || bad_host_pointer(dst)) return CUDA_ERROR_INVALID_VALUE;
  std::shared_lock lock(d.mem_mu_);
  const std::byte* p = device_range(d, src, bytes);
  if (!p) return CUDA_ERROR_INVALID_VALUE;
  std::memcpy(dst, p, bytes);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes) {
  INJECT(kMemcpyDtoD);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  std::shared_lock lock(d.mem_mu_);
  // Both lookups run under the same shared lock, so neither block can be freed before the copy is
  // done.
  const std::byte* s = device_range(d, src, bytes);
  std::byte* t = device_range(d, dst, bytes);
  if (!s || !t) return CUDA_ERROR_INVALID_VALUE;
  // memmove, because both ranges may lie in one block and overlap.
  std::memmove(t, s, bytes);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
  INJECT(kMemcpy2D);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  return copy_2d(d, copy);
}

STANDIN_EXPORT CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* copy, CUstream stream) {
  INJECT(kMemcpy2DAsync);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  // The stream is merely checked; the copy itself is finished when the call returns.
  if (!is_legacy_stream(stream)) return CUDA_ERROR_INVALID_HANDLE;
  return copy_2d(d, copy);
}

// ---- modules ------------------------------------------------------------------------------------

STANDIN_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  INJECT(kModuleLoadData);
  std::shared_ptr<Context> c;
  if (CUresult r = context_for_memory(d, c)) return r;
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  const char* text = static_cast<const char*>(image);
  if (std::memcmp(text, "\x7f" "ELF", 4) == 0) {
    d.diagnose("cuModuleLoadData: only PTX text can be loaded, not a binary image");
    return CUDA_ERROR_INVALID_IMAGE;
  }
  cuda_standin::ModuleSyntax syntax;
  std::string error;
  if (!cuda_standin::parse_ptx(text, syntax, error)) {
    // None of the diagnose calls in this function may move below the lock on mu_ further down, as
    // diagnose takes that mutex itself.
    d.diagnose("cuModuleLoadData: " + error);
    return CUDA_ERROR_INVALID_PTX;
  }
  if (syntax.version_major == 0) {
    d.diagnose("cuModuleLoadData: missing .version");
    return CUDA_ERROR_INVALID_PTX;
  }
  // Version 9.0 is the newest one accepted: 8.5 passes, while 9.1 and 10.0 are refused.
  if (syntax.version_major > 9 || (syntax.version_major == 9 && syntax.version_minor > 0)) {
    d.diagnose("cuModuleLoadData: PTX ISA version " + std::to_string(syntax.version_major) + "." +
               std::to_string(syntax.version_minor) + " is newer than this driver");
    return CUDA_ERROR_UNSUPPORTED_PTX_VERSION;
  }
  // Targets from 1 to 80 fit, so sm_70 passes and sm_86 does not. A value of 0 is refused as well.
  if (syntax.target_sm == 0 || syntax.target_sm > 80 || syntax.address_size != 64) {
    d.diagnose("cuModuleLoadData: target sm_" + std::to_string(syntax.target_sm) + " / address size " +
               std::to_string(syntax.address_size) + " does not fit the device (sm_80, 64-bit)");
    return CUDA_ERROR_INVALID_PTX;
  }
  auto rec = std::make_shared<ModuleRecord>();
  rec->context = c->id;
  ModuleVarAllocator vars(d, c->id);
  if (!cuda_standin::decode_module(syntax, vars, rec->module, error)) {
    // Gives back the variables already listed in the module's globals. The record was not yet
    // entered in modules_, so no unload could release them later.
    free_module_variables(d, rec->module);
    d.diagnose("cuModuleLoadData: " + error);
    return CUDA_ERROR_INVALID_PTX;
  }
  // One id slot per kernel, 0 until cuModuleGetFunction fills it. The record enters the map after
  // it is complete, so other threads don't see a half-decoded module.
  rec->function_ids.assign(rec->module.kernels.size(), 0);
  std::lock_guard lock(d.mu_);
  rec->id = d.next_id_++;
  d.modules_[rec->id] = rec;
  *module = make_handle<CUmodule>(rec->id, kModTag);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  INJECT(kModuleGetFunction);
  std::lock_guard lock(d.mu_);
  std::shared_ptr<Context> c;
  if (CUresult r = current_context(d, c)) return r;
  if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
  // A handle of the wrong kind turns into id 0, which is not in the map, and ends as an invalid
  // handle.
  auto it = d.modules_.find(handle_id(module, kModTag));
  if (it == d.modules_.end()) return CUDA_ERROR_INVALID_HANDLE;
  auto& rec = it->second;
  for (std::size_t k = 0; k < rec->module.kernels.size(); ++k) {
    if (rec->module.kernels[k].name != name) continue;
    // The id is made on the first lookup and then reused, so asking twice for a name gives the
    // same handle. The record holds a shared_ptr to the module.
    if (rec->function_ids[k] == 0) {
      rec->function_ids[k] = d.next_id_++;
      d.functions_[rec->function_ids[k]] = FunctionRecord{rec, k};
    }
    *function = make_handle<CUfunction>(rec->function_ids[k], kFunTag);
    return CUDA_SUCCESS;
  }
  return CUDA_ERROR_NOT_FOUND;
}

STANDIN_EXPORT CUresult cuModuleUnload(CUmodule module) {
  INJECT(kModuleUnload);
  std::shared_ptr<ModuleRecord> rec;
  {
    std::lock_guard lock(d.mu_);
    std::shared_ptr<Context> c;
    // A faulted context refuses the unload, in which case the module and its variables remain
    // until the context is destroyed.
    if (CUresult r = working_context(d, c)) return r;
    auto it = d.modules_.find(handle_id(module, kModTag));
    if (it == d.modules_.end()) return CUDA_ERROR_INVALID_HANDLE;
    rec = it->second;
    // Handles to the module's functions stop working here. A launch already under way holds its
    // own reference to the record, so its kernel stays in memory.
    for (std::uint64_t f : rec->function_ids) d.functions_.erase(f);
    d.modules_.erase(it);
  }
  // Runs after mu_ is released and waits for running kernels, since it needs mem_mu_ exclusively.
  free_module_variables(d, rec->module);
  return CUDA_SUCCESS;
}

// ---- launch -------------------------------------------------------------------------------------

STANDIN_EXPORT CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                       unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                       unsigned int sharedMemBytes, CUstream stream, void** kernelParams, void** extra) {
  INJECT(kLaunchKernel);
  std::shared_ptr<Context> c;
  std::shared_ptr<ModuleRecord> rec;
  std::size_t index = 0;
  bool record_only;
  {
    std::lock_guard lock(d.mu_);
    if (CUresult r = working_context(d, c)) return r;
    auto it = d.functions_.find(handle_id(f, kFunTag));
    if (it == d.functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    rec = it->second.module;
    index = it->second.kernel;
    // A function can be launched only in the context its module was loaded into, whatever context
    // looked it up.
    if (rec->context != c->id) return CUDA_ERROR_INVALID_HANDLE;
    record_only = d.settings_.record_only;
  }
  // The reference stays valid without a lock because `rec` shares ownership, even if another
  // thread unloads the module now.
  const cuda_standin::Kernel& k = rec->module.kernels[index];
  if (!is_legacy_stream(stream)) return CUDA_ERROR_INVALID_HANDLE;
  if (extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (gridDimX == 0 || gridDimY == 0 || gridDimZ == 0 || blockDimX == 0 || blockDimY == 0 || blockDimZ == 0)
    return CUDA_ERROR_INVALID_VALUE;
  if (gridDimX > 2147483647u || gridDimY > 65535u || gridDimZ > 65535u) return CUDA_ERROR_INVALID_VALUE;
  // The sides and their product are limited separately: 32 x 32 x 1 = 1024 threads pass, while 64
  // x 32 x 1 = 2048 are refused although each side is within its own limit.
  if (blockDimX > 1024u || blockDimY > 1024u || blockDimZ > 64u ||
      static_cast<std::uint64_t>(blockDimX) * blockDimY * blockDimZ > 1024u)
    return CUDA_ERROR_INVALID_VALUE;
  // Adds the kernel's own shared memory to what the caller asks for. The 64-bit sum keeps a huge
  // request from wrapping to a small one.
  if (static_cast<std::uint64_t>(k.static_shared) + sharedMemBytes > kMaxSharedPerBlock) return CUDA_ERROR_INVALID_VALUE;
  if (!k.param_sizes.empty() && kernelParams == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Each parameter is copied with the size its .param declaration gives, whatever the
  // caller's record holds beyond it.
  std::vector<std::byte> params(k.param_bytes + 16);
  for (std::size_t i = 0; i < k.param_sizes.size(); ++i) {
    if (kernelParams[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Values are placed at the offsets the decoded module gives, so run_kernel reads a private
    // copy and not the caller's pointers.
    std::memcpy(params.data() + k.param_offsets[i], kernelParams[i], k.param_sizes[i]);
  }
  {
    std::lock_guard lock(d.mu_);
    // Logged before the kernel runs, so a launch that faults is in the log too. Launches refused
    // by the checks above are not.
    if (d.launches_.size() < kLaunchLogLimit) {
      DraventStandinLaunch info{{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ}, sharedMemBytes, {}};
      // snprintf cuts a long name to 63 characters and still writes the terminating NUL.
      std::snprintf(info.kernel, sizeof info.kernel, "%s", k.name.c_str());
      d.launches_.push_back(info);
    }
    ++d.launch_count_;
  }
  // Recorded launches have passed the same checks as executed ones but cannot fault, and they
  // leave device memory and the instruction count unchanged.
  if (record_only) return CUDA_SUCCESS;
  cuda_standin::LaunchGeometry g{{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ}, sharedMemBytes};
  cuda_standin::LaunchOutcome out;
  {
    // Shared, so several launches and copies can run together, while allocating and freeing wait
    // until the kernel is done and the table stays fixed for it.
    std::shared_lock lock(d.mem_mu_);
    out = cuda_standin::run_kernel(k, g, params.data(), d.table_, c->id, d.workers_);
  }
  // Added without a lock, which is why the counter is atomic. A faulted launch also counts what it
  // had executed.
  d.thread_instructions_ += out.thread_instructions;
  if (out.fault != cuda_standin::FaultKind::None) {
    // The two address faults keep their own status, and all other kinds are reported as a failed
    // launch.
    const int status = out.fault == cuda_standin::FaultKind::IllegalAddress ? CUDA_ERROR_ILLEGAL_ADDRESS
                       : out.fault == cuda_standin::FaultKind::Misaligned  ? CUDA_ERROR_MISALIGNED_ADDRESS
                                                                           : CUDA_ERROR_LAUNCH_FAILED;
    // Follows the release of mem_mu_, as diagnose waits for mu_ and the lock order forbids doing
    // that while holding mem_mu_.
    set_sticky(*c, status);
    d.diagnose("kernel fault: " + out.report);
  }
  return CUDA_SUCCESS;  // the fault surfaces at the next synchronising call
}

// NVRTC looks for a loaded driver and asks it for private interfaces; a driver without
// them must answer, not be missing the symbol (a missing one crashes the compiler).
STANDIN_EXPORT CUresult cuGetExportTable(const void** table, const void* /*table_id*/) {
  if (table) *table = nullptr;
  return CUDA_ERROR_NOT_SUPPORTED;
}

// ---- test controls ------------------------------------------------------------------------------

STANDIN_EXPORT int dravent_standin_configure(const char* settings) {
  Driver& d = driver();
  Settings s;
  std::string error;
  // Parsing happens before the lock and into a local, so a refused text changes neither the
  // settings nor the counters.
  if (!parse_settings(settings, s, error)) return 1;
  std::lock_guard lock(d.mu_);
  d.settings_ = std::move(s);
  // Lets cuInit succeed after a malformed environment variable. Contexts, allocations and sticky
  // faults are not touched by a new configuration.
  d.settings_error_.clear();
  for (auto& c : d.calls_) c.store(0);
  return 0;
}

STANDIN_EXPORT std::size_t dravent_standin_last_error(char* buffer, std::size_t capacity) {
  Driver& d = driver();
  std::lock_guard lock(d.mu_);
  // The text is cut to fit, so a result of `capacity` or more means it is incomplete. A null
  // buffer or zero capacity asks for the length alone.
  if (buffer && capacity) std::snprintf(buffer, capacity, "%s", d.last_error_.c_str());
  return d.last_error_.size();
}

STANDIN_EXPORT void dravent_standin_counts(DraventStandinCounts* out) {
  if (!out) return;
  Driver& d = driver();
  // Both locks, in their order, for one consistent reading.
  std::lock_guard lock(d.mu_);
  std::shared_lock mem(d.mem_mu_);
  out->contexts = d.contexts_.size();
  out->device_allocations = d.device_allocations_;
  out->device_bytes = d.device_bytes_;
  out->host_allocations = d.pinned_.size();
  out->modules = d.modules_.size();
}

STANDIN_EXPORT std::size_t dravent_standin_launch_count() {
  Driver& d = driver();
  std::lock_guard lock(d.mu_);
  // This can be larger than the number of entries that dravent_standin_launch_at can return,
  // because the log is capped and the counter is not.
  return d.launch_count_;
}

STANDIN_EXPORT int dravent_standin_launch_at(std::size_t index, DraventStandinLaunch* out) {
  Driver& d = driver();
  std::lock_guard lock(d.mu_);
  // Compared with the stored entries and not with launch_count_, so launches beyond the cap give 1
  // and leave `out` unwritten.
  if (!out || index >= d.launches_.size()) return 1;
  *out = d.launches_[index];
  return 0;
}

STANDIN_EXPORT void dravent_standin_clear_launches() {
  Driver& d = driver();
  std::lock_guard lock(d.mu_);
  d.launches_.clear();
  // Reset together with the log so that index and count start again from the same point. The
  // instruction total is separate and goes on.
  d.launch_count_ = 0;
}

STANDIN_EXPORT std::uint64_t dravent_standin_thread_instructions() { return driver().thread_instructions_.load(); }

// The exports must keep the documented signatures the runtime casts them to.
static_assert(std::is_same_v<decltype(&cuInit), PFN_cuInit>);
// The client casts looked-up symbols to these types with nothing to check them, so a parameter
// changed on one side would otherwise show up at run time as corrupted arguments.
static_assert(std::is_same_v<decltype(&cuCtxCreate_v2), PFN_cuCtxCreate_v2>);
static_assert(std::is_same_v<decltype(&cuDeviceGetAttribute), PFN_cuDeviceGetAttribute>);
static_assert(std::is_same_v<decltype(&cuMemAlloc_v2), PFN_cuMemAlloc_v2>);
static_assert(std::is_same_v<decltype(&cuMemGetInfo_v2), PFN_cuMemGetInfo_v2>);
static_assert(std::is_same_v<decltype(&cuMemsetD8_v2), PFN_cuMemsetD8_v2>);
static_assert(std::is_same_v<decltype(&cuMemcpy2D_v2), PFN_cuMemcpy2D_v2>);
static_assert(std::is_same_v<decltype(&cuMemcpy2DAsync_v2), PFN_cuMemcpy2DAsync_v2>);
static_assert(std::is_same_v<decltype(&cuModuleLoadData), PFN_cuModuleLoadData>);
static_assert(std::is_same_v<decltype(&cuModuleGetFunction), PFN_cuModuleGetFunction>);
static_assert(std::is_same_v<decltype(&cuLaunchKernel), PFN_cuLaunchKernel>);
static_assert(std::is_same_v<decltype(&cuMemcpyDtoH_v2), PFN_cuMemcpyDtoH_v2>);
static_assert(std::is_same_v<decltype(&cuMemcpyHtoD_v2), PFN_cuMemcpyHtoD_v2>);
static_assert(std::is_same_v<decltype(&cuMemcpyDtoD_v2), PFN_cuMemcpyDtoD_v2>);
static_assert(std::is_same_v<decltype(&cuStreamSynchronize), PFN_cuStreamSynchronize>);
static_assert(std::is_same_v<decltype(&cuCtxDestroy_v2), PFN_cuCtxDestroy_v2>);
static_assert(std::is_same_v<decltype(&cuMemAllocHost_v2), PFN_cuMemAllocHost_v2>);
static_assert(std::is_same_v<decltype(&cuMemFreeHost), PFN_cuMemFreeHost>);
