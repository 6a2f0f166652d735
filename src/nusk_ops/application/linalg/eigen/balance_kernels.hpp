#pragma once
// The row kernels of the balancing: squares of f32 entries (exact in f64) times f64
// weights summed in sixteen chains combined in one fixed order (chain l takes the entries
// j ≡ l mod 16, each a rounded product then a rounded sum, the tail padded with zeros),
// so that the AVX-512, AVX2 and portable paths give the same bits.
#include <cstdint>

namespace nusk_ops::application::linalg::eigen::balancing {

// count[j] += (x[j] ≠ 0) for j < len; the number of non-zeros.
std::uint32_t count_nonzeros(const float* __restrict x, std::uint32_t* __restrict count, std::uint64_t len);

// Σ x[j]²·w[j] over j < len.
double dot(const float* x, const double* w, std::uint64_t len);

// Σ x[j]²·w[j] as `dot` gives it, and at once acc[j] += x[j]²·a for every j (each acc[j]
// one chain over the rows, in their order): a row's share of both the row and the
// column sums of a pass, read once.
double dot_axpy(const float* x, const double* w, double a, double* acc, std::uint64_t len);

// acc[j] += x[j]²·a for j < len, each acc[j] one rounded product and one rounded sum.
void axpy(const float* x, double a, double* acc, std::uint64_t len);

// out[j] = |x[j]| and count[j] += (x[j] ≠ 0) for j < len; the number of non-zeros.
std::uint32_t magnitudes(const float* x, float* out, std::uint32_t* count, std::uint64_t len);

// w[v] = r[v]²·p[v] + c[v]²·q[v]: a link's weight in both directions, for Prim's rows.
void pair_row(const float* r, const float* c, const double* p, const double* q, double* w, std::uint64_t len);

}  // namespace nusk_ops::application::linalg::eigen::balancing
