#pragma once
// det's proof of singularity modulo primes: the primes drawn for a matrix, and their
// eliminations on threads of their own, before the answer is asked for or when it is.
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "nusk_ops/application/linalg/det/modular.hpp"

namespace nusk_ops::application::linalg::det {

// From this order on, the eliminations modulo primes may start before the caller's own f32
// elimination: that takes some 15 ms or more, so that starting their thread, and waiting for
// it to stop at an update where the f32 answer does not need them, costs it below 1 % (at
// order 128 it cost a third of its time). Their scratch is allocated for every integer
// matrix then, not only for one that needs the proof, so they start only where it stays
// within kConcurrentBytes (orders up to 5,792). Beside them the f32 elimination runs a few
// per cent longer at order 2000, where the two no longer fit the last-level cache together
// (48 MB against 32 MB here), and far less than the primes would add after it.
constexpr std::uint64_t kEarlyOrder = 512;
// The scratch matrices concurrent eliminations may hold at once (n² doubles each); past it
// they run one after another in one scratch, as on a single processor.
constexpr std::uint64_t kConcurrentBytes = std::uint64_t{256} << 20;

// The primes a matrix's singularity is decided by, drawn uniformly from [2^22, 2^23) by a
// seed from its bits, and its rows as integers. A non-singular integer matrix is singular
// modulo p only for p dividing det A; |det A| ≤ 2^H by Hadamard's bound (H the sum of log2
// of the integer rows' Euclidean norms), so at most K = ⌊H/22⌋ of the P = 268,216 primes of
// the range divide it, and k distinct primes drawn uniformly all do with a probability of
// at most K/P · (K−1)/(P−1) ⋯ ≤ (K/P)^k. k is the least making that at most kFalseSingular
// (2^-24): three for the integer products of orders 1000 and 2000 (H about 10^4 and 2·10^4
// bits). Nothing where that needs more than kMaxPrimes (rows spanning hundreds of bits); no
// primes for a matrix with a zero row, singular as it stands.
struct PrimeDraw {
  IntegerRows integers;
  std::vector<std::uint32_t> primes;
  bool zero_row = false;
};

// Whether a matrix is singular, by its elimination modulo the drawn primes: false as soon
// as one prime leaves every pivot non-zero (a proof), true where every prime meets a column
// without one. The eliminations are independent and share the processors there are: the
// thread that asks takes one, and helpers of its own the others. For integer data they can
// also start before the answer is asked for, one after another on a thread of their own
// (`start_beside`), while the caller goes on with eliminations of its own; the caller and
// its helpers take the primes that thread has not reached when the answer is asked for.
// One that proves the matrix non-singular stops the others, and so does an answer found
// without them (the destructor). The answer is the one the primes give in turn.
class PrimeProof {
 public:
  PrimeProof(std::span<const float> a, std::uint64_t n) : a_(a), n_(n) {}
  PrimeProof(const PrimeProof&) = delete;
  PrimeProof& operator=(const PrimeProof&) = delete;
  ~PrimeProof();

  // Draws the primes and runs their eliminations on a thread beside the caller, and on
  // `threads` − 1 helpers of its own (each taking the next prime none has taken), where the
  // rows are integer data of an order that pays for a thread and a processor is spare. One
  // thread, before an f32 elimination: a non-singular matrix costs it one prime, a singular
  // one each prime in turn. The scratch they hold stays within kConcurrentBytes.
  void start_beside(std::uint64_t threads);

  // Whether the thread beside the caller was started.
  bool beside() const { return beside_.joinable(); }

  bool of(std::span<const float> a, std::uint64_t n) const {
    return a.data() == a_.data() && a.size() == a_.size() && n == n_;
  }

  // Whether the matrix is singular; nothing where the bound needs more than kMaxPrimes.
  std::optional<bool> singular();

 private:
  // The primes drawn, and a place for each one's rank; on whichever thread comes first,
  // and told to the caller by `prepared_`.
  void prepare();

  // The scratch matrices that fit kConcurrentBytes (at least one: a single elimination
  // needs one whatever its order).
  std::uint64_t fitting() const;

  // The primes no thread has taken yet, taken by this thread and `threads` − 1 helpers; an
  // exception of its own goes to `error` (each thread that calls this has its own).
  void work(std::uint64_t threads, std::exception_ptr& error);

  // The primes no thread has taken yet, taken by this thread and up to as many helpers as
  // the processors allow, `busy` of them at work beside already, one per prime at most; the
  // scratch they hold at once, those beside included, stays within kConcurrentBytes, and
  // where none is left for this thread it waits for those beside.
  void join_in(std::uint64_t busy);

  // The primes no thread has taken yet, one after another in a scratch of this thread's
  // own (each fresh matrix costs its pages' faults again), until none is left or one
  // proves the matrix non-singular.
  void take();

  // Prime i's rank, in the thread's scratch (allocated at its first prime); n, or an
  // exception, stops the others.
  void run(std::size_t i, Scratch& scratch);

  std::span<const float> a_;
  std::uint64_t n_;
  // Written by prepare, on the thread beside (read after `prepared_`) or the caller.
  std::optional<PrimeDraw> draw_;
  std::exception_ptr error_;
  std::exception_ptr beside_error_;  // the thread beside's own, read after it is joined
  std::vector<std::optional<std::uint64_t>> ranks_;  // each written by the thread of its prime only
  std::vector<std::exception_ptr> errors_;           // likewise
  std::uint64_t beside_threads_ = 0;  // the threads started beside (with its helpers)
  std::atomic<bool> prepared_{false};
  std::atomic<std::size_t> next_{0};  // the next prime a thread takes
  std::atomic<bool> stop_{false};
  std::thread beside_;
};

}  // namespace nusk_ops::application::linalg::det
