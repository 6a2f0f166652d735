#pragma once
// A block of the matrix as the balancing reads it: its off-diagonal magnitudes along
// the rows and along the columns, dense or as lists of non-zeros, and the row and
// column sums of the squares of the balanced block D⁻¹·B·D at exponents of any span.
//
// The balancing minimises the Frobenius norm of the balanced block, the norm its
// eigenvalues' rounding errors are measured against: every sum here is one of squares,
// t(i, j) = a(i, j)²·2^(y_j − y_i), and the exponents y it works with are those of D²
// (y = 2x for D = diag(2^x)). The sum of the magnitudes themselves has its least at
// factors that can grade a matrix far (an upper Hessenberg one by 2^±38 at order 200)
// while its Frobenius norm grows.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg::eigen::balancing {

// Side 0 holds row i of |A| as row i, side 1 column i of |A| (row i of |Aᵀ|). A block
// where more than one entry in eight is a non-zero keeps side 0 as a dense m × m array
// with a zero diagonal, and its transpose only once something reads whole columns (a
// tree of links, sums beyond the window); a sparser one keeps both as lists of their
// non-zeros, ascending.
struct Side {
  std::vector<float> dense;
  std::vector<std::uint64_t> start;
  std::vector<std::uint32_t> index;
  std::vector<float> value;
};

// The transpose of the m × m row-major t.
std::vector<float> transposed(const std::vector<float>& t, std::uint64_t m);

struct Block {
  std::uint64_t m = 0;
  bool dense = false;
  std::uint64_t nonzeros = 0;
  std::vector<std::uint64_t> global;  // the index in the whole matrix of each local one
  std::vector<std::uint32_t> row_count, col_count;  // off-diagonal non-zeros (dense)
  mutable Side side[2];
  std::vector<double> diag;  // a(i, i)², which no diagonal similarity changes

  // |a(i, j)| (side 0) or |a(j, i)| (side 1), for i ≠ j.
  float at(int k, std::uint64_t i, std::uint64_t j) const {
    if (dense) return k == 0 ? side[0].dense[i * m + j] : side[0].dense[j * m + i];
    const Side& s = side[k];
    const auto first = s.index.begin() + static_cast<std::ptrdiff_t>(s.start[i]);
    const auto last = s.index.begin() + static_cast<std::ptrdiff_t>(s.start[i + 1]);
    const auto p = std::lower_bound(first, last, static_cast<std::uint32_t>(j));
    return p != last && *p == j ? s.value[static_cast<std::uint64_t>(p - s.index.begin())] : 0.0f;
  }

  // Row i of side k of a dense block.
  const float* dense_row(int k, std::uint64_t i) const {
    if (k == 1 && side[1].dense.empty()) side[1].dense = transposed(side[0].dense, m);
    return side[k].dense.data() + i * m;
  }
};

// The block of the n × n row-major a at the indices `global`: its magnitudes gathered
// with their counts in one pass (read without the indirection when it is all of a),
// then kept dense or turned into lists.
Block make_block(std::span<const float> a, std::uint64_t n, std::vector<std::uint64_t> global);

// Calls visit(j) for every j ≠ i with a non-zero on side k of row i, ascending.
template <typename Visit>
void each_nonzero(const Block& b, int k, std::uint64_t i, Visit&& visit) {
  const Side& s = b.side[k];
  if (b.dense) {
    const std::uint64_t m = b.m;
    if (k == 1 && s.dense.empty()) {
      // Down the column of side 0 itself, rather than transpose it for the searches that
      // walk columns, which mostly stop after one.
      const float* a = b.side[0].dense.data();
      for (std::uint64_t j = 0; j < m; ++j)
        if (a[j * m + i] != 0.0f) visit(j);
    } else {
      const float* row = b.dense_row(k, i);
      for (std::uint64_t j = 0; j < m; ++j)
        if (row[j] != 0.0f) visit(j);
    }
    return;
  }
  for (std::uint64_t p = s.start[i]; p < s.start[i + 1]; ++p) visit(std::uint64_t{s.index[p]});
}

// ---- Weighted sums for exponents of any span --------------------------------------

// A term of the balanced block is t(i, j) = a(i, j)²·2^(y_j − y_i). While the exponents
// lie within kWindow of their middle s, it is a(i, j)²·up_j·down_i with up_j = 2^(y_j − s)
// and down_i = 2^(s − y_i), each inside 2^±kWindow: a row's products stay within
// 2^±(kWindow + 300), normal numbers, and its sum far below the f64 maximum. Wider apart
// (`wide`), each y_j is split into a whole part and a fraction, and every term is scaled
// by the difference of the whole parts on its own.
constexpr double kWindow = 700.0;

struct Weights {
  bool wide = false;
  double s = 0.0;
  std::vector<double> up, down;       // 2^(y_j − s), 2^(s − y_j); or 2^f_j, 2^−f_j when wide
  std::vector<std::int64_t> whole;    // ⌊y_j⌋ when wide
};

// The weights of the exponents y.
Weights weights_of(std::span<const double> y);

// The sum over row i of side k (σ = +1 for side 0, −1 for side 1) of
// s(i, j)²·2^(σ(y_j − y_i))·v_j, before its factor for index i: that factor is down_i
// (side 0) or up_i (side 1), also when wide. `w` holds up (side 0) or down (side 1)
// times v, as `weighted` makes it.
double row_sum(const Block& b, const Weights& wt, int k, std::uint64_t i, const double* w);

// The weights of side k times v (1 when v is empty).
void weighted(const Weights& wt, int k, std::span<const double> v, std::vector<double>& w);

// out_i = Σ_j t(i, j)·v_j (side 0) or Σ_j t(j, i)·v_j (side 1).
void side_sums(const Block& b, const Weights& wt, int k, std::span<const double> v, std::vector<double>& scratch,
               std::vector<double>& out);

// rows_i = Σ_j t(i, j)·v_j and cols_j = Σ_i t(i, j)·v_i (v = 1 when empty). A dense block
// within the window reads each row once for both.
void both_sums(const Block& b, const Weights& wt, std::span<const double> v, std::vector<double>& scratch,
               std::vector<double>& rows, std::vector<double>& cols);

// The row and column sums of the balanced block's off-diagonal squares, and their total,
// the quantity balancing minimises.
struct Sums {
  std::vector<double> r, c;
  double total = 0.0;
  Weights wt;  // those of the exponents the sums were taken at
};

// The sums at y, with their weights.
void sums_at(const Block& b, std::span<const double> y, std::vector<double>& scratch, Sums& out);

// The total alone, at y.
double total_at(const Block& b, std::span<const double> y, std::vector<double>& scratch);

// a², exact in f64.
inline double squared(float a) {
  const double v = a;
  return v * v;
}

}  // namespace nusk_ops::application::linalg::eigen::balancing
