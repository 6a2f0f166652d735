#pragma once
// What the round-trip suites of both backends share: the twelve operations, the
// outcome of one call flattened to plain host vectors (so a device record and the host
// algorithm's own answer compare bit for bit), that host answer, and operands laid out
// in storages in several ways (contiguous, transposed, offset with a wider row stride,
// rows reversed by a negative stride).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace roundtrip_test
