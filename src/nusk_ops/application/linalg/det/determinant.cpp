#include "nusk_ops/application/linalg/det/determinant.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "nusk_ops/application/linalg/det/condition.hpp"
#include "nusk_ops/application/linalg/det/elimination.hpp"
#include "nusk_ops/application/linalg/det/exact.hpp"
#include "nusk_ops/application/linalg/det/long_double.hpp"
#include "nusk_ops/application/linalg/det/modular.hpp"
#include "nusk_ops/application/linalg/det/prime_proof.hpp"
#include "platform/processor.hpp"

namespace nusk_ops::application::linalg::det {

class SingularityProof::State : public PrimeProof {
 public:
  using PrimeProof::PrimeProof;
};

// Every det of a square finite matrix makes one: the state is allocated only where the
// order and the memory allow an early start, and kept only where it started.
SingularityProof::SingularityProof(std::span<const float> a, std::uint64_t n) {
  if (n < kEarlyOrder || n * n * sizeof(double) > kConcurrentBytes) return;
  state_ = std::make_unique<State>(a, n);
  state_->start_beside(1);
  if (!state_->beside()) state_.reset();
}

SingularityProof::~SingularityProof() = default;

std::optional<float> extended_determinant(std::span<const float> a, std::uint64_t n, SingularityProof* early,
                                          bool suspect_singular) {
  // The double elimination stops after the panel of its first doubtful pivot: a singular
  // matrix of rank r proven so modulo primes then pays for the double elimination's first
  // r columns or so (a third of it for rank n/2), not for all of it. The steps that read
  // the factors past the doubt (the exact elimination in the double's row order, the Schur
  // complement) complete it first, with the bits a whole elimination gives; an exactly zero
  // pivot met on the way leaves no factors, as one met at once does.
  //
  // The eliminations modulo primes the caller started early (for integer data, beside its
  // own elimination) are taken over. Otherwise, for integer data the caller suspects of
  // singularity, which they are likely to decide, they start now on the processors there
  // are to spare, beside the double elimination, rather than after it.
  std::optional<PrimeProof> own;
  PrimeProof* started = early != nullptr && early->state_ && early->state_->of(a, n) ? early->state_.get() : nullptr;
  PrimeProof& primes = started != nullptr ? *started : own.emplace(a, n);
  if (suspect_singular && !primes.beside())
    if (const std::uint32_t processors = platform::usable_processors(); processors > 1)
      primes.start_beside(processors - 1);
  std::optional<Factors<double>> f = factor<double>(a, n, true);
  auto complete = [&] {
    if (f && f->factored < n && !eliminate_panels(*f, n, false)) f.reset();
  };
  std::uint64_t cancelled = n;
  if (f) {
    cancelled = first_cancelled(*f, n);
    if (cancelled == n && !beyond_double(f->norm, f->w, n, n, f->d))
      return pivot_product(*f, n, 0, n).rounded(f->negative);
  }
  // A pivot zero or cancelled may be singularity itself: an exactly zero pivot reached
  // without rounding is no accident of it, whatever the f32 elimination's rounded pivots
  // made of the matrix. The check stops at the first row that rounds, within its first
  // few steps on data that are not exact. Where the primes run beside, their answer stands
  // for this check (a matrix it proves singular is singular modulo every prime, and one a
  // prime proves non-singular passes it), which is then made only where they give none.
  const bool beside = primes.beside();
  if (!beside && exactly_singular(a, n)) return 0.0f;
  // Where the minors up to the doubt fit in 62 bits, the determinant is known exactly:
  // 0 for a singular matrix, otherwise its sign whatever the condition. Without factors
  // the rows are taken in their own order.
  bool exact_tried = false;
  auto exact = [&]() -> std::optional<ExactDeterminant> {
    complete();
    exact_tried = true;
    if (f) return exact_determinant(a, n, f->origin, f->negative);
    std::vector<std::uint64_t> identity(n);
    for (std::uint64_t r = 0; r < n; ++r) identity[r] = r;
    return exact_determinant(a, n, identity, false);
  };
  if (!f || exact_reach(a, n, *f, std::min(cancelled, n - 1)))
    if (const std::optional<ExactDeterminant> value = exact()) return value->rounded();
  // Beyond that, singularity is proven or disproven modulo primes (an integer matrix of
  // thousands of bits is singular modulo a few drawn primes only where it is singular,
  // short of a chance the bound keeps below 2^-24); a proven non-singular one goes on.
  const std::optional<bool> singular = primes.singular();
  if (singular.value_or(false) || (!singular && beside && exactly_singular(a, n))) return 0.0f;
  // Completing the elimination may meet an exactly zero pivot, which leaves no factors:
  // then the exact elimination is tried in the rows' own order, as it would have been first.
  complete();
  if (!f && !exact_tried)
    if (const std::optional<ExactDeterminant> value = exact()) return value->rounded();
  if (f && cancelled < n)
    if (const std::optional<SchurAnswer> schur = schur_determinant(a, n, *f, cancelled)) {
      if (schur->undecided) return std::nullopt;
      return schur->value;
    }
  return long_double_determinant(a, n);
}

std::uint64_t rank_modulo_prime(std::span<const float> a, std::uint64_t n, std::uint32_t prime, bool whole) {
  const Scratch scratch = modular_scratch(n);
  return *rank_of_integers_modulo(a, integer_rows(a, n), n, prime, whole, scratch.get());
}

}  // namespace nusk_ops::application::linalg::det
