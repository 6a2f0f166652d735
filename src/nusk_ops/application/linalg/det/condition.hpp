#pragma once
// The condition number κ₁ of a factored matrix, estimated from below from its L·U factors
// (Hager's iteration with Higham's alternating vector), and the rule that puts the double
// elimination's sign in doubt where κ₁ is past what double decides.
#include <cstdint>
#include <vector>

namespace nusk_ops::application::linalg::det {

// Σ row[k]·x[k] in four interleaved sums, for the triangular solves of an estimate or of a
// refinement's corrections (neither needs a fixed order): one chain of additions would wait
// on each addition's latency.
double dot(const double* row, const double* x, std::uint64_t len);

// Whether κ₁ of a factored matrix of order `order` (the estimate of ‖B⁻¹‖₁ times `norm`,
// ‖B‖₁) is past what the double elimination decides a sign at: κ₁·√order·2^-53 beyond
// 2^-kConditionMargin.
bool beyond_double(double norm, const std::vector<double>& w, std::uint64_t n, std::uint64_t order,
                   const std::vector<double>& d);

}  // namespace nusk_ops::application::linalg::det
