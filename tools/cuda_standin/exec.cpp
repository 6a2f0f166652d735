/*
 * Interprets one launch of a decoded kernel on host threads. run_kernel builds one Shared record,
 * and every worker has its own BlockRunner that claims block indices from the record's atomic
 * counter until they run out or a fault sets the stop flag. Inside a block the threads take turns
 * on one host thread, each calling instruction handlers until it reaches a barrier, exits or
 * faults. The workers share the counters, the stop flag and the outcome, while register files,
 * local and shared memory stay private to a runner.
 */
#include "exec.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace cuda_standin {
namespace {

enum class ThreadState : std::uint8_t { Running, Waiting, Exited };

struct Shared {
  const Kernel* kernel;
  LaunchGeometry g;
  const std::byte* params;
  const AllocationTable* table;
  std::uint64_t context;
  std::uint64_t blocks;
  std::atomic<std::uint64_t> next_block{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> executed{0};
  std::mutex fault_mutex;
  LaunchOutcome outcome;
};

// Per-worker storage for one block, reused for every block the worker runs.
class BlockRunner {
 public:
  // Slots set here, the constants and the fixed special registers, are written once and stay valid
  // for every block; only the block coordinates are refreshed per block. mem_ is per runner
  // because translate updates its cache without a lock.
  explicit BlockRunner(Shared& s) : s_(s), k_(*s.kernel), mem_(*s.table, s.context) {
    const auto& g = s.g;
    threads_ = g.block[0] * g.block[1] * g.block[2];
    slots_ = k_.slot_count;
    regs_.assign(static_cast<std::size_t>(threads_) * slots_, 0);
    local_.assign(static_cast<std::size_t>(threads_) * k_.local_bytes, std::byte{0});
    shared_size_ = k_.static_shared + g.dynamic_shared;
    // One shared region serves the whole block, with the dynamic part placed after the static
    // bytes, whereas regs_ and local_ hold a separate slice per thread.
    shared_.assign(shared_size_, std::byte{0});
    pcs_.assign(threads_, 0);
    state_.assign(threads_, ThreadState::Running);
    for (std::uint32_t t = 0; t < threads_; ++t) {
      std::uint64_t* R = regs_.data() + static_cast<std::size_t>(t) * slots_;
      // A kernel without immediates has no constants, and memcpy must not see their null data.
      if (!k_.constants.empty())
        std::memcpy(R + k_.const_base, k_.constants.data(), k_.constants.size() * sizeof(std::uint64_t));
      std::uint64_t* S = R + k_.special_base;
      // x varies fastest. With a block of (8, 4, 2), thread 45 gets (5, 1, 1), lane 13 and warp 1.
      S[kTidX] = t % g.block[0];
      S[kTidY] = (t / g.block[0]) % g.block[1];
      S[kTidZ] = t / (g.block[0] * g.block[1]);
      S[kNtidX] = g.block[0];
      S[kNtidY] = g.block[1];
      S[kNtidZ] = g.block[2];
      S[kNctaidX] = g.grid[0];
      S[kNctaidY] = g.grid[1];
      S[kNctaidZ] = g.grid[2];
      S[kLaneId] = t % 32;
      S[kWarpId] = t / 32;
      S[kTrue] = 1;
    }
  }

  void run_all() {
    for (;;) {
      if (s_.stop.load(std::memory_order_relaxed)) return;
      // Relaxed order is enough, since the increment alone guarantees that no two workers get the
      // same index. The counter may run past blocks, as each worker stops on its first index out
      // of range.
      const std::uint64_t b = s_.next_block.fetch_add(1, std::memory_order_relaxed);
      if (b >= s_.blocks) return;
      if (!run_block(b)) return;
    }
  }

 private:
  Shared& s_;
  const Kernel& k_;
  GlobalMemory mem_;
  std::uint32_t threads_ = 0, slots_ = 0, shared_size_ = 0;
  std::vector<std::uint64_t> regs_;
  std::vector<std::byte> local_;
  std::vector<std::byte> shared_;
  std::vector<std::uint32_t> pcs_;
  std::vector<ThreadState> state_;
  std::uint32_t ctaid_[3] = {0, 0, 0};

  bool run_block(std::uint64_t b) {
    const auto& g = s_.g;
    // In a grid of (4, 3, 2), block 17 becomes (1, 1, 1), because 1 + 1*4 + 1*12 = 17.
    ctaid_[0] = static_cast<std::uint32_t>(b % g.grid[0]);
    ctaid_[1] = static_cast<std::uint32_t>((b / g.grid[0]) % g.grid[1]);
    ctaid_[2] = static_cast<std::uint32_t>(b / (static_cast<std::uint64_t>(g.grid[0]) * g.grid[1]));
    for (std::uint32_t t = 0; t < threads_; ++t) {
      std::uint64_t* S = regs_.data() + static_cast<std::size_t>(t) * slots_ + k_.special_base;
      S[kCtaidX] = ctaid_[0];
      S[kCtaidY] = ctaid_[1];
      S[kCtaidZ] = ctaid_[2];
      pcs_[t] = 0;
      state_[t] = ThreadState::Running;
    }
    // A barrier releases once every thread that has not exited has arrived.
    for (;;) {
      std::uint32_t waiting = 0;
      // After this pass no thread is still Running: each one waits or has exited, so waiting == 0
      // means the block is finished.
      for (std::uint32_t t = 0; t < threads_; ++t) {
        if (state_[t] != ThreadState::Running) continue;
        const Flow f = run_thread(t);
        if (f == Flow::Barrier) { state_[t] = ThreadState::Waiting; ++waiting; }
        else if (f == Flow::Exit) state_[t] = ThreadState::Exited;
        else return false;  // fault or stop
      }
      if (waiting == 0) return true;
      for (std::uint32_t t = 0; t < threads_; ++t)
        if (state_[t] == ThreadState::Waiting) state_[t] = ThreadState::Running;
    }
  }

  Flow run_thread(std::uint32_t t) {
    Exec x;
    x.R = regs_.data() + static_cast<std::size_t>(t) * slots_;
    x.local = local_.data() + static_cast<std::size_t>(t) * k_.local_bytes;
    x.local_size = k_.local_bytes;
    x.shared = shared_.data();
    x.shared_size = shared_size_;
    x.param = s_.params;
    x.param_size = k_.param_bytes;
    x.global = &mem_;
    const Inst* code = k_.code.data();
    std::uint32_t pc = pcs_[t];
    std::uint64_t executed = 0;
    std::uint32_t budget = 1u << 20;  // instructions between checks for a fault elsewhere
    Flow f;
    for (;;) {
      const Inst& in = code[pc];
      ++executed;
      // Only bit 0 of the guard slot counts. A predicate of 0 with guard_xor 1 gives 1 and
      // executes; a skipped instruction is still counted in executed but does not use up budget.
      if (((x.R[in.guard] ^ in.guard_xor) & 1) == 0) { ++pc; continue; }
      f = in.fn(x, in);
      if (f == Flow::Next) {
        ++pc;
        if (--budget == 0) {
          budget = 1u << 20;
          if (s_.stop.load(std::memory_order_relaxed)) break;
        }
        continue;
      }
      if (f == Flow::Jump) {
        pc = in.target;
        if (--budget == 0) {
          budget = 1u << 20;
          if (s_.stop.load(std::memory_order_relaxed)) break;
        }
        continue;
      }
      break;
    }
    // Counting locally and adding once per run keeps workers from contending on the atomic at
    // every instruction.
    s_.executed.fetch_add(executed, std::memory_order_relaxed);
    // Saving pc + 1 makes the thread resume after the barrier; saving pc would make it wait there
    // again forever.
    if (f == Flow::Barrier) { pcs_[t] = pc + 1; return f; }
    if (f == Flow::Exit) return f;
    if (f == Flow::Fault) record_fault(t, pc, x);
    // Also reached when the stop check broke the loop with f still Next or Jump. Nothing is
    // recorded then, but the caller must abandon the block.
    return Flow::Fault;
  }

  void record_fault(std::uint32_t t, std::uint32_t pc, const Exec& x) {
    s_.stop.store(true);
    std::lock_guard lock(s_.fault_mutex);
    // Several workers can fault before they see stop, so the first to take the lock keeps its
    // report.
    if (s_.outcome.fault != FaultKind::None) return;
    const auto& g = s_.g;
    s_.outcome.fault = x.fault;
    s_.outcome.address = x.fault_address;
    const char* what = x.fault == FaultKind::IllegalAddress ? "illegal address"
                       : x.fault == FaultKind::Misaligned  ? "misaligned address"
                                                           : "trap";
    char buf[512];
    // pc still indexes the faulting instruction, and code and text run in parallel. Output longer
    // than the buffer is cut off, not overrun.
    std::snprintf(buf, sizeof buf, "%s 0x%" PRIx64 " in kernel %s, block (%u, %u, %u), thread (%u, %u, %u), line %u: %s", what,
                  x.fault_address, k_.name.c_str(), ctaid_[0], ctaid_[1], ctaid_[2], t % g.block[0],
                  (t / g.block[0]) % g.block[1], t / (g.block[0] * g.block[1]), k_.code[pc].line, k_.text[pc].c_str());
    s_.outcome.report = buf;
  }
};

}  // namespace

LaunchOutcome run_kernel(const Kernel& kernel, const LaunchGeometry& geometry, const std::byte* params,
                         const AllocationTable& table, std::uint64_t context, unsigned max_workers) {
  Shared s;
  s.kernel = &kernel;
  s.g = geometry;
  s.params = params;
  s.table = &table;
  s.context = context;
  // Widening the first factor keeps the product in 64 bits: a 65536 x 65536 x 1 grid would wrap to
  // 0 in 32.
  s.blocks = static_cast<std::uint64_t>(geometry.grid[0]) * geometry.grid[1] * geometry.grid[2];
  const std::uint64_t threads = s.blocks * geometry.block[0] * geometry.block[1] * geometry.block[2];
  // Small grids are not worth the thread start-up.
  unsigned workers = 1;
  if (threads >= 4096 && s.blocks > 1) {
    workers = max_workers ? max_workers : 1;
    // A block is never split between workers, so more workers than blocks would find nothing to
    // do.
    if (workers > s.blocks) workers = static_cast<unsigned>(s.blocks);
  }
  if (workers <= 1) {
    BlockRunner(s).run_all();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back([&s] { BlockRunner(s).run_all(); });
    // The calling thread is a worker too, hence the pool of workers - 1. The joins must come
    // before s is read or destroyed, as the pool threads hold a reference to it.
    BlockRunner(s).run_all();
    for (auto& th : pool) th.join();
  }
  s.outcome.thread_instructions = s.executed.load();
  return std::move(s.outcome);
}

}  // namespace cuda_standin
