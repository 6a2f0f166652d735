#include "nusk_ops/application/linalg/det/prime_proof.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>
#include <utility>

#include "pavik_simd_core/elimination/row_bits.hpp"
#include "platform/processor.hpp"

namespace nusk_ops::application::linalg::det {

namespace {

using pavik_simd_core::elimination::row_bits;

constexpr std::uint32_t kPrimeLow = 1u << 22;
constexpr std::uint32_t kPrimeHigh = 1u << 23;
// The primes in [2^22, 2^23), counted by a sieve.
constexpr double kPrimeCount = 268216.0;
// A non-singular matrix is declared singular with a probability of at most this.
constexpr double kFalseSingular = 0x1p-24;
// Primes tried at most; where the bound needs more, the test declines.
constexpr int kMaxPrimes = 6;

// Whether n is prime, by trial division (n below 2^23: odd divisors up to 2896).
bool is_prime(std::uint32_t n) {
  if (n < 2 || n % 2 == 0) return n == 2;
  for (std::uint32_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

// A seed from the matrix's bits, so that the primes, and the answer, are a function of the
// matrix alone (four interleaved multiply–xor chains: one would wait on each product).
std::uint64_t matrix_seed(std::span<const float> a) {
  std::uint64_t h[4] = {0x243F6A8885A308D3u, 0x13198A2E03707344u, 0xA4093822299F31D0u, 0x082EFA98EC4E6C89u};
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  auto mix = [](std::uint64_t& lane, float v) {
    lane = (lane ^ std::bit_cast<std::uint32_t>(v)) * kMultiplier;
    lane ^= lane >> 29;
  };
  // Entry i goes to lane i mod 4; four at a time, so that the lanes stay in registers.
  std::uint64_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    mix(h[0], a[i]);
    mix(h[1], a[i + 1]);
    mix(h[2], a[i + 2]);
    mix(h[3], a[i + 3]);
  }
  for (; i < a.size(); ++i) mix(h[i % 4], a[i]);
  return ((h[0] * kMultiplier ^ h[1]) * kMultiplier ^ h[2]) * kMultiplier ^ h[3];
}

std::optional<PrimeDraw> draw_primes(std::span<const float> a, std::uint64_t n) {
  PrimeDraw draw{integer_rows(a, n), {}, false};
  double hadamard = 0.0;
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* row = a.data() + r * n;
    if (draw.integers.span[r] == 0) {
      draw.zero_row = true;
      return draw;
    }
    // Scaled by a power of two near the largest integer, 2^(span − 1) … 2^span, so that no
    // square leaves the range.
    const int top = draw.integers.span[r] - 1;
    const double unit = draw.integers.unit[r] * std::ldexp(1.0, -top);
    double squares = 0.0;
    for (std::uint64_t c = 0; c < n; ++c) squares += (row[c] * unit) * (row[c] * unit);
    hadamard += top + 0.5 * std::log2(squares);
  }
  const double factors = std::floor(std::max(hadamard, 0.0) / 22.0);
  int primes = 0;
  for (double chance = 1.0; chance > kFalseSingular; ++primes) {
    if (primes == kMaxPrimes) return std::nullopt;
    chance *= std::max(factors - primes, 0.0) / (kPrimeCount - primes);
  }
  std::uint64_t state = matrix_seed(a);
  while (draw.primes.size() < static_cast<std::size_t>(primes)) {
    // splitmix64
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    const auto candidate = static_cast<std::uint32_t>(kPrimeLow + (z >> 42));  // 22 bits: [2^22, 2^23)
    if (is_prime(candidate) && std::find(draw.primes.begin(), draw.primes.end(), candidate) == draw.primes.end())
      draw.primes.push_back(candidate);
  }
  return draw;
}

// From this order on, the eliminations modulo primes may run on threads of their own: one
// of order 128 already takes some ten times what starting a thread does.
constexpr std::uint64_t kConcurrentOrder = 128;

// Whether the rows are integer data: each row, scaled by a power of two to integers, below
// 2^24, as f32 holds integers exactly (a zero row too, which makes the matrix singular).
// Exact singularity is a property of exact data (integer matrices and their products); a
// row of measured or computed values spans far more bits (a Gaussian row of order 100,
// some 30), and the first such row ends the pass.
bool integer_data(std::span<const float> a, std::uint64_t n) {
  for (std::uint64_t r = 0; r < n; ++r)
    if (const std::optional<std::pair<int, int>> bits = row_bits(a.data() + r * n, n);
        bits && bits->second - bits->first > 24)
      return false;
  return true;
}

}  // namespace

PrimeProof::~PrimeProof() {
  stop_.store(true, std::memory_order_relaxed);
  if (beside_.joinable()) beside_.join();
}

void PrimeProof::start_beside(std::uint64_t threads) {
  if (n_ < kConcurrentOrder || platform::usable_processors() < 2 || !integer_data(a_, n_)) return;
  threads = std::min(threads, fitting());
  if (threads == 0) return;
  try {
    beside_threads_ = threads;
    beside_ = std::thread([this, threads] {
      prepare();
      if (!error_ && !ranks_.empty()) work(std::min<std::uint64_t>(threads, ranks_.size()), beside_error_);
    });
  } catch (const std::system_error&) {
    // The primes wait for the answer to be asked for.
    beside_threads_ = 0;
  }
}

std::optional<bool> PrimeProof::singular() {
  const bool early = beside_.joinable();
  if (early)
    prepared_.wait(false, std::memory_order_acquire);
  else
    prepare();
  if (!error_ && !ranks_.empty()) join_in(early ? std::min<std::uint64_t>(beside_threads_, ranks_.size()) : 0);
  if (early) beside_.join();
  if (error_) std::rethrow_exception(error_);
  if (beside_error_) std::rethrow_exception(beside_error_);
  for (const std::exception_ptr& error : errors_)
    if (error) std::rethrow_exception(error);
  if (!draw_) return std::nullopt;
  if (draw_->zero_row) return true;
  return std::none_of(ranks_.begin(), ranks_.end(), [&](const auto& rank) { return rank == n_; });
}

void PrimeProof::prepare() {
  try {
    draw_ = draw_primes(a_, n_);
    if (draw_ && !draw_->zero_row) {
      ranks_.assign(draw_->primes.size(), std::nullopt);
      errors_.assign(draw_->primes.size(), nullptr);
    }
  } catch (...) {
    error_ = std::current_exception();
  }
  prepared_.store(true, std::memory_order_release);
  prepared_.notify_all();
}

std::uint64_t PrimeProof::fitting() const {
  return std::max<std::uint64_t>(1, kConcurrentBytes / (n_ * n_ * sizeof(double)));
}

void PrimeProof::work(std::uint64_t threads, std::exception_ptr& error) {
  try {
    std::vector<std::jthread> helpers;  // joined on the way out
    helpers.reserve(threads - 1);
    try {
      for (std::uint64_t t = 1; t < threads; ++t) helpers.emplace_back([this] { take(); });
    } catch (const std::system_error&) {
      // The threads that started, and this one, take every prime.
    }
    take();
  } catch (...) {
    error = std::current_exception();
    stop_.store(true, std::memory_order_relaxed);
  }
}

void PrimeProof::join_in(std::uint64_t busy) {
  const std::uint64_t count = ranks_.size();
  const std::uint64_t taken = std::min<std::uint64_t>(next_.load(std::memory_order_relaxed), count);
  const std::uint64_t processors = platform::usable_processors();
  const std::uint64_t fit = fitting();
  std::uint64_t threads = std::min<std::uint64_t>({count - taken, processors > busy ? processors - busy : 1,
                                                   fit > busy ? fit - busy : 0});
  if (n_ < kConcurrentOrder) threads = std::min<std::uint64_t>(threads, 1);
  if (busy == 0) threads = std::max<std::uint64_t>(threads, 1);
  if (threads > 0) work(threads, error_);
}

void PrimeProof::take() {
  Scratch scratch;
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
       i < ranks_.size() && !stop_.load(std::memory_order_relaxed); i = next_.fetch_add(1, std::memory_order_relaxed))
    run(i, scratch);
}

void PrimeProof::run(std::size_t i, Scratch& scratch) {
  try {
    if (!scratch) scratch = modular_scratch(n_);
    ranks_[i] = rank_of_integers_modulo(a_, draw_->integers, n_, draw_->primes[i], false, scratch.get(), &stop_);
    if (ranks_[i] == n_) stop_.store(true, std::memory_order_relaxed);
  } catch (...) {
    errors_[i] = std::current_exception();
    stop_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace nusk_ops::application::linalg::det
