#pragma once
// What the round-trip suites of both backends share: the twelve operations, the
// outcome of one call flattened to plain host vectors (so a device record and the host
// algorithm's own answer compare bit for bit), that host answer, operands laid out in
// storages in several ways (contiguous, transposed, offset with a wider row stride,
// rows reversed by a negative stride), and the checks whose texts are the same on both
// backends.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dravent_core/domain/error.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"

namespace roundtrip_test {

enum class Op {
  Eigenvalues,
  SymmetricEigen,
  Pinv,
  Matexp,
  Bidiagonalize,
  Svd,
  SingularValues,
  Hessenberg,
  Schur,
  ColPivQr,
  FullPivLu,
  BunchKaufman,
};
inline constexpr std::array<Op, 12> kAllOps{Op::Eigenvalues, Op::SymmetricEigen, Op::Pinv,     Op::Matexp,
                                            Op::Bidiagonalize, Op::Svd,          Op::SingularValues,
                                            Op::Hessenberg,    Op::Schur,        Op::ColPivQr,
                                            Op::FullPivLu,     Op::BunchKaufman};

const char* op_name(Op op);
// The host-failure prefix of the operation, the same on both backends.
const char* failure_prefix(Op op);

// One call's results as host values.
struct Outcome {
  std::vector<std::vector<float>> storages;  // device outputs in upload order; (re, im) pairs flattened
  std::vector<std::vector<float>> record;    // the host record handed back, where there is one
  std::vector<std::vector<std::uint64_t>> perms;
  std::vector<std::uint64_t> counts;  // the record's counts in field order (a sign as its two's complement)
};

// The noun an entry uses for its operand in the foreign-buffer refusal.
const char* operand_noun(Op op);

// The outcome of an entry's record, each storage read with `read` (storage → host
// vector). The records have the same fields on both backends.
template <typename Read>
Outcome single_outcome(const auto& storage, Read&& read) {
  Outcome o;
  o.storages = {read(storage)};
  return o;
}
template <typename Read>
Outcome symmetric_eigen_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.values), read(r.vectors)};
  o.record = {r.eigen.eigenvalues, r.eigen.eigenvectors.data};
  o.counts = {r.n};
  return o;
}
template <typename Read>
Outcome bidiagonal_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.u), read(r.b), read(r.v)};
  o.counts = {r.m, r.n};
  return o;
}
template <typename Read>
Outcome svd_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.u), read(r.vt), read(r.s)};
  o.record = {r.factors.s, r.factors.u.data, r.factors.v.data};
  o.counts = {r.m, r.n};
  return o;
}
template <typename Read>
Outcome hessenberg_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.q), read(r.h)};
  o.counts = {r.n};
  return o;
}
template <typename Read>
Outcome schur_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.q), read(r.t)};
  o.counts = {r.n};
  return o;
}
template <typename Read>
Outcome col_piv_qr_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.q), read(r.r)};
  if (r.factors) o.record = {r.factors->q, r.factors->r};
  o.perms = {r.perm};
  o.counts = {r.rank, r.m, r.n};
  return o;
}
template <typename Read>
Outcome full_piv_lu_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.lu)};
  if (r.factors) o.record = {r.factors->packed};
  o.perms = {r.row_perm, r.col_perm};
  o.counts = {r.rank, r.n};
  if (r.factors) o.counts.push_back(static_cast<std::uint64_t>(std::int64_t{r.factors->sign}));
  return o;
}
template <typename Read>
Outcome bunch_kaufman_outcome(const auto& r, Read&& read) {
  Outcome o;
  o.storages = {read(r.l), read(r.d)};
  o.perms = {r.perm};
  o.counts = {r.n};
  return o;
}

// Bitwise equality of every value (so -0 and NaN payloads count), with a readable diff.
::testing::AssertionResult same_bits(const Outcome& got, const Outcome& want);

// The host algorithm's own answer for a view, shaped as the entries of both backends
// hand it back for a non-empty operand.
nusk::Result<Outcome> host_outcome(Op op, const nusk::ArrayView& a);

// A logical row-major matrix and the storage and layout that show it.
struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<float> values;  // rows·cols, row-major
};
enum class Placement { Contiguous, Transposed, OffsetStrided, RowsReversed };
inline constexpr std::array<Placement, 4> kAllPlacements{Placement::Contiguous, Placement::Transposed,
                                                         Placement::OffsetStrided, Placement::RowsReversed};
const char* placement_name(Placement p);
struct Placed {
  std::vector<float> storage;  // elements the view does not reach are NaN
  nusk::Layout2 layout;
};
Placed place(const Matrix& m, Placement p);
nusk::Layout2 contiguous(std::uint64_t rows, std::uint64_t cols);
nusk::ArrayView view_of(const Matrix& m);

// The operand each operation is exercised with: a general 4 × 4 with a complex pair of
// eigenvalues, a symmetric indefinite 4 × 4, or a tall 5 × 3 / wide 3 × 5 matrix.
std::vector<Matrix> operands_for(Op op);

// A matrix of the operation's operand shape holding one NaN.
Matrix with_nan(Op op);

// One round trip as a suite runs it: upload `storage`, call the entry of `op` through
// `layout`, read back everything it returned, then read the operand again.
struct Call {
  dravent_core::domain::AccelResult<Outcome> result;
  std::vector<float> operand_after;
};
using Runner = std::function<Call(Op op, const std::vector<float>& storage, const nusk::Layout2& layout)>;

inline const std::string kDispatch = "kernel dispatch failed: ";
// The error's text, or "<no error>".
std::string error_text(const dravent_core::domain::AccelResult<Outcome>& r);

// Every entry hands back the host algorithm's answer bit for bit in every placement of
// its operands, and leaves the operand as it was.
void expect_host_answers_in_every_layout(const Runner& run);
// A view one element past its storage, and a shape whose element count overflows, are
// "layout rejected: …"; the view that just fits passes.
void expect_layout_checks(const Runner& run);
// A NaN operand fails with the operation's prefix around the host algorithm's text.
void expect_host_failures_wrapped(const Runner& run);
// A 2 × 3 operand over one element of storage: the shape text of the backend comes first.
struct ShapeCase {
  Op op;
  std::string text;
};
void expect_shape_checked_first(const Runner& run, std::span<const ShapeCase> cases);

}  // namespace roundtrip_test
