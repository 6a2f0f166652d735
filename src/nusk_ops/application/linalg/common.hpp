#pragma once
// Small pieces shared by the host factorisations: the square-shape check, finiteness
// scans, row and column exchanges on row-major storage, the wrap of a finished buffer
// as an owned array, and an inline-first buffer for small working vectors.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg {

// n = rows for a square shape, else ShapeMismatch { lhs: [rows, cols], rhs: [rows, rows] }.
nusk::Result<std::uint64_t> require_square(std::uint64_t rows, std::uint64_t cols);

// What the square factorisations start from, after the checks they share, in order:
// the shape (ShapeMismatch { [rows, cols], [rows, rows] }), a row-major copy, and the
// first NaN or infinity (StorageError { non_finite_text }).
struct SquareInput {
  std::uint64_t n = 0;
  std::vector<float> a;  // n·n row-major
  float max_abs = 0.0f;  // largest magnitude, 0 for n = 0
};
nusk::Result<SquareInput> square_input(const nusk::ArrayView& view, const char* non_finite_text);

// C (m × n) += A (m × k)·B (k × n) through the SIMD GEMM, on dense row-major operands
// whose sizes the caller has set up; a refusal is a broken invariant.
void gemm_accumulate(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m,
                     std::uint64_t n, std::uint64_t k);

// The view's elements in row-major order (row 0 first, column index fastest): one
// block copy for a dense view, a transpose or an element walk otherwise.
std::vector<float> row_major_copy(const nusk::ArrayView& view);

// `StorageError` with a fixed text.
nusk::NuskError storage_error(std::string reason);

// True when no value is NaN or infinite.
bool all_finite(std::span<const float> values);

// The largest magnitude of the values, or `StorageError` { non_finite_text } at the
// first NaN or infinity in order. 0 for no values.
nusk::Result<float> finite_max_abs(std::span<const float> values, const char* non_finite_text);

// ‖w‖_F / mu for mu = max|w| > 0: the sum of squares runs in units of mu, so it cannot
// overflow.
float frobenius_in_units_of(std::span<const float> w, float mu);

// The symmetry test the symmetric factorisations share: the first pair i < k (row by
// row) of the n × n row-major matrix w with |w[i][k] − w[k][i]| > f32(n + 2)·2^-23·‖w‖_F,
// or nothing. The tolerance sits at f32's rounding of the entries (a matrix product
// formed in f32 passes), and the comparison is made in units of a power of two near
// max|w|, so neither the norm nor a difference overflows at any scale. w is finite.
struct IndexPair {
  std::uint64_t i = 0;
  std::uint64_t k = 0;
};
std::optional<IndexPair> first_asymmetric_pair(std::span<const float> w, std::uint64_t n);

// Exchanges rows i and j (all `cols` entries) of a row-major matrix.
void swap_rows(std::span<float> a, std::uint64_t cols, std::uint64_t i, std::uint64_t j);
// Exchanges columns i and j (all `rows` entries) of a row-major matrix with `cols` columns.
void swap_columns(std::span<float> a, std::uint64_t rows, std::uint64_t cols, std::uint64_t i, std::uint64_t j);

// Wraps a row-major buffer of exactly rows·cols values as a C-contiguous array. The
// callers know the length matches; a failure stops with "<what>: <error>".
nusk::OwnedArray2 wrap_row_major(std::vector<float> data, std::uint64_t rows, std::uint64_t cols,
                                 const char* what);

// A buffer of n values held inline up to N, on the heap beyond: the small working
// vectors of a factorisation stay off the allocator. Contiguous, so it converts to
// std::span. Only the first size() elements are ever read or copied.
template <typename T, std::size_t N>
class SmallVec {
 public:
  SmallVec() = default;
  explicit SmallVec(std::size_t n, T value = T{}) : size_(n) {
    if (n > N)
      heap_.assign(n, value);
    else
      std::fill_n(inline_.begin(), n, value);
  }
  SmallVec(const SmallVec& o) : heap_(o.heap_), size_(o.size_) { copy_inline(o); }
  SmallVec(SmallVec&& o) noexcept : heap_(std::move(o.heap_)), size_(o.size_) {
    copy_inline(o);
    o.size_ = 0;
  }
  SmallVec& operator=(const SmallVec& o) {
    if (this != &o) {
      heap_ = o.heap_;
      size_ = o.size_;
      copy_inline(o);
    }
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      heap_ = std::move(o.heap_);
      size_ = o.size_;
      copy_inline(o);
      o.size_ = 0;
    }
    return *this;
  }

  // n copies of value; a heap block once used is kept for reuse.
  void assign(std::size_t n, T value) {
    size_ = n;
    if (n > N)
      heap_.assign(n, value);
    else
      std::fill_n(inline_.begin(), n, value);
  }

  T* data() { return size_ > N ? heap_.data() : inline_.data(); }
  const T* data() const { return size_ > N ? heap_.data() : inline_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::span<T> span() { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }
  bool is_inline() const { return size_ <= N; }

 private:
  void copy_inline(const SmallVec& o) {
    if (o.size_ <= N) std::copy_n(o.inline_.begin(), o.size_, inline_.begin());
  }

  std::array<T, N> inline_;  // left uninitialised beyond size_
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace nusk_ops::application::linalg
