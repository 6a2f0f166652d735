#pragma once
// Singular values of a real upper-bidiagonal matrix by implicitly shifted QR sweeps
// with a zero-shift variant (the Demmel–Kahan scheme): a sweep direction per block
// from its end values, convergence tests by the μ recurrence, an absolute deflation
// threshold, and rotations that chase zero diagonal entries out of a block.
//
// Everything works in place on the caller's buffers and allocates nothing but the text
// of its one error. Scalar f32 arithmetic with correctly rounded square roots and exact
// power-of-two scaling only: for given d and e the results are the same bits on every
// processor.
#include <cstdint>
#include <optional>
#include <span>

#include "nusk/error.hpp"

namespace nusk_ops::application::linalg::svd {

// The singular-vector accumulators handed to the iteration: row i of `u_rows` is column
// i of U (`u_row_len` values), row i of `v_rows` column i of V (`v_row_len` values).
// Every rotation that combines two rows of B is applied to the same rows of `u_rows`,
// every one that combines two columns to the same rows of `v_rows`, so the caller's
// A = U·B·Vᵀ keeps holding. The empty record (both lengths 0) carries no vectors.
struct SingularVectorRows {
  std::span<float> u_rows;
  std::span<float> v_rows;
  std::uint64_t u_row_len = 0;
  std::uint64_t v_row_len = 0;
};

// Fixed per call: the order k, the relative tolerance 10·2^-23 and the absolute
// threshold below which a superdiagonal entry is set to zero.
struct DeflationThreshold {
  std::uint64_t size = 0;
  float tolerance = 0.0f;
  float threshold = 0.0f;
};

// The constants of one call, formed at run time from the arithmetic itself.
struct BidiagonalQrConstants {
  float safmin;          // 2^-126
  float big;             // the largest finite f32 divided by 2
  float rotation_lower;  // the safe range of make_rotation
  float rotation_upper;
  float shift_lower;  // the safe range of the shift computation
  float shift_upper;
};
BidiagonalQrConstants bidiagonal_qr_constants();

// The relative tolerance of the convergence tests, exactly 10·2^-23.
inline constexpr float kBidiagonalQrTolerance = 10.0f * 0x1p-23f;

// Downward: the bulge moves from the block's first row to its last; upward the reverse.
enum class ChaseDirection { Down, Up };

// The active block rows start … end (start < end) of d and e.
struct OrientedBlock {
  std::span<const float> d;
  std::span<const float> e;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// Stops with "invariant: an oriented block has at least two rows" unless start < end,
// and when d or e does not reach the block.
OrientedBlock oriented_block(std::span<const float> d, std::span<const float> e, std::uint64_t start,
                             std::uint64_t end);

// The sweeps and chases allowed in one call of order k: 4000, or 6·k² when that is
// larger (saturating), so large valid matrices are never cut short while a true
// failure to converge still ends.
std::uint64_t bidiagonal_qr_sweep_budget(std::uint64_t k);

// Both drivers leave the singular values, signed and unsorted, in d[0 … k−1] and zeros
// (or entries judged negligible and zeroed) in e[0 … k−2], and return the number of
// sweeps and chases run. k < 2 returns 0 and reads nothing. Running out of the budget
// is `StorageError` "bidiagonal SVD QR failed to converge", with d, e and the rows left
// partly converged. A d shorter than k, an e shorter than k − 1 or rows shorter than
// k·row length stop.
nusk::Result<std::uint64_t> bidiagonal_qr_values(std::span<float> d, std::span<float> e, std::uint64_t k);
nusk::Result<std::uint64_t> bidiagonal_qr_vectors(std::span<float> d, std::span<float> e, std::uint64_t k,
                                                  const SingularVectorRows& rows);

// From the initial d and e (k ≥ 1): threshold = max((smin/√k)·tolerance, safmin), smin
// the smallest value of the μ recurrence (NaN leaves it; it stops once smin is 0).
DeflationThreshold bidiagonal_deflation_threshold(std::span<const float> d, std::span<const float> e,
                                                  std::uint64_t k);

// The index of a superdiagonal entry that is negligible against the μ recurrence
// walked in the block's direction, or nothing.
std::optional<std::uint64_t> find_negligible_down(const DeflationThreshold& t, const OrientedBlock& b);
std::optional<std::uint64_t> find_negligible_up(const DeflationThreshold& t, const OrientedBlock& b);

// True when a shift would spoil the relative accuracy of the block's smallest singular
// value, so the sweep must use a zero shift. NaN gives false.
bool zero_shift_test_down(const DeflationThreshold& t, const OrientedBlock& b);
bool zero_shift_test_up(const DeflationThreshold& t, const OrientedBlock& b);

// The largest magnitude among d[start … end] and e[start … end−1], NaN passed over.
float block_max_magnitude(const OrientedBlock& b);

// The rotations below are formed by make_rotation with the safe range [lower, upper]
// and applied at once to the vector rows (none for the empty record).

// One zero-shift QR sweep over the block start … end.
void zero_shift_chase_down(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end,
                           const SingularVectorRows& rows, float lower, float upper);
void zero_shift_chase_up(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end,
                         const SingularVectorRows& rows, float lower, float upper);

// One shifted QR sweep over the block start … end, started from the pair (f, g).
void shifted_sweep_down(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end, float f,
                        float g, const SingularVectorRows& rows, float lower, float upper);
void shifted_sweep_up(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end, float f,
                      float g, const SingularVectorRows& rows, float lower, float upper);

// d[l] (l < end) is negligible: it becomes 0, and rotations from the left move row l's
// superdiagonal entry down the block until nothing of it remains.
void chase_zero_diagonal(std::span<float> d, std::span<float> e, std::uint64_t l, std::uint64_t end,
                         const SingularVectorRows& rows, float lower, float upper);
// d[end] is negligible: it becomes 0, and rotations from the right clear column end.
void chase_zero_last_diagonal(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end,
                              const SingularVectorRows& rows, float lower, float upper);

}  // namespace nusk_ops::application::linalg::svd
