/*
 * Runs linear algebra operations on the host and flattens their results into float lists, counts
 * and permutations, which serve as the bit-exact reference for a device round trip. The expect
 * functions take a runner from the caller, feed it an operation, a storage and a layout, and
 * compare its answer or error text with the host's. The operands are constant matrices chosen per
 * operation, and they are rewritten into several storage layouts that all describe the same
 * matrix. Expected failures are put together from a dispatch prefix, a per-operation phrase and
 * the host's own error text, so the wording here must match the runner's exactly.
 */
#include "host_reference.hpp"

#include <bit>
#include <cmath>
#include <sstream>

#include "nusk_ops/application/linalg/eigen/hessenberg.hpp"
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"
#include "nusk_ops/application/linalg/eigen/matrix_function.hpp"
#include "nusk_ops/application/linalg/eigen/eigen.hpp"
#include "nusk_ops/application/linalg/eigen/schur.hpp"
#include "nusk_ops/application/linalg/factor/bunch_kaufman.hpp"
#include "nusk_ops/application/linalg/factor/col_piv_qr.hpp"
#include "nusk_ops/application/linalg/factor/full_piv_lu.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"
#include "nusk_ops/application/linalg/svd/pinv.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"

namespace roundtrip_test {

namespace linalg = nusk_ops::application::linalg;

// The switch has no default label, so a compiler with switch warnings can point at an enumerator
// that lacks a case. The final return covers values outside the enumeration.
const char* op_name(Op op) {
  switch (op) {
    case Op::Eigenvalues: return "eigenvalues";
    case Op::SymmetricEigen: return "symmetric_eigen";
    case Op::Pinv: return "pinv";
    case Op::Matexp: return "matexp";
    case Op::Bidiagonalize: return "bidiagonalize";
    case Op::Svd: return "svd";
    case Op::SingularValues: return "singular_values";
    case Op::Hessenberg: return "hessenberg";
    case Op::Schur: return "schur";
    case Op::ColPivQr: return "col_piv_qr";
    case Op::FullPivLu: return "full_piv_lu";
    case Op::BunchKaufman: return "bunch_kaufman";
  }
  return "?";
}

// Stands between the dispatch prefix and the host's message in expect_host_failures_wrapped, so a
// change of a single letter makes that comparison fail.
const char* failure_prefix(Op op) {
  switch (op) {
    case Op::Eigenvalues: return "General eigenvalues failed";
    case Op::SymmetricEigen: return "Symmetric eigendecomposition failed";
    case Op::Pinv: return "Pseudoinverse failed";
    case Op::Matexp: return "Matrix exponential failed";
    case Op::Bidiagonalize: return "Bidiagonalization failed";
    case Op::Svd: return "SVD decomposition failed";
    case Op::SingularValues: return "Singular values failed";
    case Op::Hessenberg: return "Hessenberg reduction failed";
    case Op::Schur: return "Schur decomposition failed";
    case Op::ColPivQr: return "ColPivQR decomposition failed";
    case Op::FullPivLu: return "FullPivLU decomposition failed";
    case Op::BunchKaufman: return "Bunch-Kaufman decomposition failed";
  }
  return "?";
}

// These are prose forms and not interchangeable with op_name: Matexp is "matrix exponential" here
// and "matexp" there.
const char* operand_noun(Op op) {
  switch (op) {
    case Op::Eigenvalues: return "eigenvalues";
    case Op::SymmetricEigen: return "symmetric eigendecomposition";
    case Op::Pinv: return "pseudoinverse";
    case Op::Matexp: return "matrix exponential";
    case Op::Bidiagonalize: return "bidiagonalization";
    case Op::Svd: return "SVD";
    case Op::SingularValues: return "singular values";
    case Op::Hessenberg: return "Hessenberg";
    case Op::Schur: return "Schur";
    case Op::ColPivQr: return "ColPivQR";
    case Op::FullPivLu: return "FullPivLU";
    case Op::BunchKaufman: return "Bunch-Kaufman";
  }
  return "?";
}

namespace {

// Prints lengths only, never values: lists of 16 and 4 elements give [(16), (4)].
template <typename T>
std::string describe(const std::vector<std::vector<T>>& lists) {
  std::ostringstream os;
  os << "[";
  for (std::size_t i = 0; i < lists.size(); ++i) {
    os << (i ? ", " : "") << "(" << lists[i].size() << ")";
  }
  os << "]";
  return os.str();
}

::testing::AssertionResult same_float_lists(const char* what, const std::vector<std::vector<float>>& got,
                                            const std::vector<std::vector<float>>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << what << ": " << got.size() << " lists, want " << want.size();
  // The list counts are equal from here on, and each pair's lengths are checked before its
  // elements, so want is never indexed past its end.
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() != want[i].size())
      return ::testing::AssertionFailure() << what << " " << i << ": length " << got[i].size() << ", want "
                                           << want[i].size() << " (all lengths " << describe(got) << " vs "
                                           << describe(want) << ")";
    // Comparing bits makes 0.0 and -0.0 differ and lets a NaN match a NaN with the same payload; a
    // float comparison would do the reverse.
    for (std::size_t j = 0; j < got[i].size(); ++j)
      if (std::bit_cast<std::uint32_t>(got[i][j]) != std::bit_cast<std::uint32_t>(want[i][j]))
        return ::testing::AssertionFailure() << what << " " << i << "[" << j << "] = " << got[i][j] << ", want "
                                             << want[i][j] << " (bitwise)";
  }
  return ::testing::AssertionSuccess();
}

// Leaves record and perms empty; operations that have them fill them in afterwards.
Outcome outcome(std::vector<std::vector<float>> storages, std::vector<std::uint64_t> counts = {}) {
  Outcome o;
  o.storages = std::move(storages);
  o.counts = std::move(counts);
  return o;
}

// Calls shape only on success and otherwise passes the host's error on unchanged. The result is
// held by value, so shape may read it by reference but must return data that owns its storage, as
// an Outcome does.
template <typename T>
nusk::Result<Outcome> then(nusk::Result<T> r, auto&& shape) {
  if (!r) return nusk::fail(std::move(r.error()));
  return shape(*r);
}

}  // namespace

::testing::AssertionResult same_bits(const Outcome& got, const Outcome& want) {
  // The parts are compared in a fixed order and the first mismatch is returned, so a report about
  // storages says nothing about the later parts.
  if (auto r = same_float_lists("storage", got.storages, want.storages); !r) return r;
  if (auto r = same_float_lists("record array", got.record, want.record); !r) return r;
  if (got.perms != want.perms) return ::testing::AssertionFailure() << "permutations differ";
  if (got.counts != want.counts) {
    auto f = ::testing::AssertionFailure() << "counts {";
    for (auto c : got.counts) f << " " << c;
    f << " } want {";
    for (auto c : want.counts) f << " " << c;
    return f << " }";
  }
  return ::testing::AssertionSuccess();
}

// The order of the lists and counts in each case is part of the contract: same_bits compares by
// position, so a runner has to fill its Outcome in the same order. Host errors come back
// untouched.
nusk::Result<Outcome> host_outcome(Op op, const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  switch (op) {
    case Op::Eigenvalues:
      return then(linalg::eigen::general_eigenvalues(a), [](const std::vector<linalg::eigen::Eigenvalue>& values) {
        std::vector<float> flat;
        // Real and imaginary parts alternate: the eigenvalues 1 + 2i and 3 become 1, 2, 3, 0.
        for (const auto& v : values) flat.insert(flat.end(), {v.re, v.im});
        return outcome({flat});
      });
    case Op::SymmetricEigen:
      // The tolerance is 2^-23, the f32 machine epsilon. As the results are compared bit for bit,
      // another value here could change the reference.
      return then(linalg::eigen::symmetric_eigen_jacobi(a, 0x1p-23f), [&](const linalg::eigen::SymmetricEigen& e) {
        Outcome o = outcome({e.eigenvalues, e.eigenvectors.data}, {n});
        o.record = o.storages;
        return o;
      });
    case Op::Pinv:
      return then(linalg::svd::svd_pseudoinverse(a), [](const nusk::OwnedArray2& p) { return outcome({p.data}); });
    case Op::Matexp:
      return then(linalg::eigen::matrix_exponential(a), [](const nusk::OwnedArray2& e) { return outcome({e.data}); });
    case Op::Bidiagonalize:
      return then(linalg::svd::bidiagonal_decompose(a), [&](const linalg::svd::BidiagonalFactors& f) {
        return outcome({f.u.data, f.b.data, f.v.data}, {m, n});
      });
    case Op::Svd:
      return then(linalg::svd::svd_decompose(a), [&](const linalg::svd::SvdFactors& f) {
        // The device holds Vᵀ [k, n], the factor the caller hands out.
        const auto [rows, k] = f.v.layout.shape;
        // Transposes V from [rows, k] to [k, rows]. With rows = 3 and k = 3, the element (2, 1)
        // moves from index 2 · 3 + 1 = 7 to 1 · 3 + 2 = 5.
        std::vector<float> vt(f.v.data.size());
        for (std::uint64_t i = 0; i < rows; ++i)
          for (std::uint64_t j = 0; j < k; ++j) vt[j * rows + i] = f.v.data[i * k + j];
        Outcome o = outcome({f.u.data, vt, f.s}, {m, n});
        // The record differs from the storages in order and in form: the singular values come
        // first and V stays untransposed.
        o.record = {f.s, f.u.data, f.v.data};
        return o;
      });
    case Op::SingularValues:
      return then(linalg::svd::svd_singular_values(a), [](const std::vector<float>& s) { return outcome({s}); });
    case Op::Hessenberg:
      return then(linalg::eigen::hessenberg_decompose(a),
                  [&](const linalg::eigen::HessenbergFactors& f) { return outcome({f.q.data, f.h.data}, {n}); });
    case Op::Schur:
      return then(linalg::eigen::schur_decompose(a), [&](const linalg::eigen::SchurFactors& f) {
        return outcome({linalg::eigen::schur_q(f).data, linalg::eigen::schur_t(f).data}, {n});
      });
    case Op::ColPivQr:
      return then(linalg::factor::col_piv_qr_scaled(a), [&](const linalg::factor::ColPivQR& f) {
        // The rank leads the counts, ahead of the shape. The storages hold the Q and R returned by
        // the two helper calls, while the record below takes the factor's own fields.
        Outcome o = outcome({linalg::factor::col_piv_qr_q(f).data, linalg::factor::col_piv_qr_r(f).data}, {f.rank, m, n});
        o.record = {f.q, f.r};
        o.perms = {f.perm};
        return o;
      });
    case Op::FullPivLu:
      return then(linalg::factor::full_piv_lu_decompose(a), [&](const linalg::factor::FullPivLU& f) {
        // Counts are unsigned, so the sign is widened to 64 bits first: -1 becomes 2^64 - 1 and 1
        // stays 1. A runner must encode it the same way.
        Outcome o = outcome({f.packed}, {f.rank, n, static_cast<std::uint64_t>(std::int64_t{f.sign})});
        o.record = {f.packed};
        o.perms = {f.row_perm, f.col_perm};
        return o;
      });
    case Op::BunchKaufman:
      return then(linalg::factor::bunch_kaufman_decompose(a), [&](const linalg::factor::BunchKaufmanFactors& f) {
        Outcome o = outcome({linalg::factor::bunch_kaufman_l(f).data, linalg::factor::bunch_kaufman_d(f).data}, {n});
        o.perms = {f.perm};
        return o;
      });
  }
  // Reached only for a value outside the enumeration, since each listed operation returns from its
  // case.
  return nusk::fail(nusk::NuskError{nusk::InvalidInput{"unknown operation"}});
}

const char* placement_name(Placement p) {
  switch (p) {
    case Placement::Contiguous: return "contiguous";
    case Placement::Transposed: return "transposed";
    case Placement::OffsetStrided: return "offset-strided";
    case Placement::RowsReversed: return "rows-reversed";
  }
  return "?";
}

nusk::Layout2 contiguous(std::uint64_t rows, std::uint64_t cols) {
  return nusk::Layout2{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0};
}

// Produces the same logical matrix for each placement; only the storage order and the layout
// differ. The rearranging cases start from NaN, so an element that was never written shows up in
// the result. Reversing needs at least one row, because (r - 1) · c is computed unsigned.
Placed place(const Matrix& m, Placement p) {
  const std::uint64_t r = m.rows;
  const std::uint64_t c = m.cols;
  const auto sr = static_cast<std::int64_t>(r);
  const auto sc = static_cast<std::int64_t>(c);
  Placed out;
  switch (p) {
    case Placement::Contiguous:
      out.storage = m.values;
      out.layout = contiguous(r, c);
      return out;
    case Placement::Transposed:
      // The storage holds Aᵀ row-major; strides [1, rows] read it back as A.
      out.storage.assign(r * c, std::nanf(""));
      // For a 5 x 3 matrix, A(1, 2) goes to 2 · 5 + 1 = 11, and the strides [1, 5] read it from 1
      // + 2 · 5 = 11.
      for (std::uint64_t i = 0; i < r; ++i)
        for (std::uint64_t j = 0; j < c; ++j) out.storage[j * r + i] = m.values[i * c + j];
      out.layout = nusk::Layout2{{r, c}, {1, sr}, 0};
      return out;
    case Placement::OffsetStrided: {
      // Three leading elements, two spare columns per row and a tail, all NaN: a
      // read outside the view would make the host algorithm fail.
      const std::uint64_t offset = 3;
      const std::uint64_t stride = c + 2;
      // For a 5 x 3 matrix the stride is 5 and the length 3 + 25 + 4 = 32. The last element of the
      // view sits at 3 + 4 · 5 + 2 = 25, which leaves NaN behind it.
      out.storage.assign(offset + r * stride + 4, std::nanf(""));
      for (std::uint64_t i = 0; i < r; ++i)
        for (std::uint64_t j = 0; j < c; ++j) out.storage[offset + i * stride + j] = m.values[i * c + j];
      out.layout = nusk::Layout2{{r, c}, {static_cast<std::int64_t>(stride), 1}, offset};
      return out;
    }
    case Placement::RowsReversed:
      out.storage.assign(r * c, std::nanf(""));
      // The first row is stored last, so the layout starts there and steps backwards. For a 5 x 3
      // matrix the offset is 12 with row stride -3, and row 4 begins at 12 - 12 = 0.
      for (std::uint64_t i = 0; i < r; ++i)
        for (std::uint64_t j = 0; j < c; ++j) out.storage[(r - 1 - i) * c + j] = m.values[i * c + j];
      out.layout = nusk::Layout2{{r, c}, {-sc, 1}, (r - 1) * c};
      return out;
  }
  return out;
}

// The view points into m.values without owning them, so the matrix must outlive it.
nusk::ArrayView view_of(const Matrix& m) {
  return nusk::ArrayView{m.values.data(), m.values.size(), contiguous(m.rows, m.cols)};
}

namespace {

// Not symmetric: (0, 1) is -2 and (1, 0) is 1.5. expect_host_failures_wrapped depends on that for
// its error at (0, 1).
const Matrix kGeneral{4,
                      4,
                      {0.5f, -2.0f, 0.25f, 1.0f, 1.5f, 0.5f, -0.75f, 0.2f, 0.1f, 0.3f, 1.2f, -0.4f, -0.6f, 0.8f,
                       0.9f, 0.7f}};
// Exactly symmetric, and indefinite because the diagonal has both signs. An edit has to change
// both mirrored entries.
const Matrix kSymmetric{4,
                        4,
                        {2.0f, -1.0f, 0.5f, 3.0f, -1.0f, -3.0f, 1.0f, 0.25f, 0.5f, 1.0f, 1.0f, -2.0f, 3.0f, 0.25f,
                         -2.0f, -0.5f}};
const Matrix kTall{5,
                   3,
                   {1.0f, 2.0f, -1.0f, 0.5f, -0.25f, 3.0f, 2.0f, 1.0f, 0.0f, -1.5f, 0.75f, 2.5f, 0.125f, -3.0f,
                    1.0f}};
const Matrix kWide{3,
                   5,
                   {0.25f, -1.0f, 2.0f, 1.5f, 0.0f, 3.0f, 0.5f, -2.0f, 1.0f, -0.75f, -1.25f, 2.0f, 0.5f, -0.5f,
                    1.0f}};

}  // namespace

// Order matters: with_nan takes the first operand, so for the operations that list two it uses the
// tall one.
std::vector<Matrix> operands_for(Op op) {
  switch (op) {
    case Op::Eigenvalues:
    case Op::Matexp:
    case Op::Hessenberg:
    case Op::Schur:
    case Op::FullPivLu: return {kGeneral};
    case Op::SymmetricEigen:
    case Op::BunchKaufman: return {kSymmetric};
    case Op::Bidiagonalize: return {kTall};
    case Op::Pinv:
    case Op::Svd:
    case Op::SingularValues:
    case Op::ColPivQr: return {kTall, kWide};
  }
  return {};
}

Matrix with_nan(Op op) {
  Matrix m = operands_for(op).front();
  // Index 5 is the diagonal element (1, 1) of a 4 x 4 matrix, so the symmetric operand keeps its
  // mirrored pairs intact. In the 5 x 3 matrix it is (1, 2).
  m.values[5] = std::nanf("");
  return m;
}

// The placeholder for success lets one string comparison also demand that a call succeeds, as
// expect_layout_checks does.
std::string error_text(const dravent_core::domain::AccelResult<Outcome>& r) {
  return r ? std::string("<no error>") : dravent_core::domain::to_string(r.error());
}

void expect_host_answers_in_every_layout(const Runner& run) {
  for (Op op : kAllOps)
    for (const Matrix& m : operands_for(op)) {
      // The reference is computed once from the contiguous form and reused for all placements, so
      // the storage layout must not influence even the last bit of the answer.
      auto want = host_outcome(op, view_of(m));
      ASSERT_TRUE(want.has_value()) << op_name(op) << ": " << nusk::to_string(want.error());
      for (Placement p : kAllPlacements) {
        SCOPED_TRACE(::testing::Message() << op_name(op) << " " << m.rows << "x" << m.cols << " "
                                          << placement_name(p));
        const Placed placed = place(m, p);
        const Call call = run(op, placed.storage, placed.layout);
        ASSERT_TRUE(call.result.has_value()) << error_text(call.result);
        EXPECT_TRUE(same_bits(*call.result, *want));
        // The storages are wrapped in Outcomes to reuse the bitwise comparison. The padding is
        // NaN, so comparing the vectors directly would report a difference even when nothing was
        // written.
        EXPECT_TRUE(same_bits(Outcome{{call.operand_after}, {}, {}, {}}, Outcome{{placed.storage}, {}, {}, {}}))
            << "the operand is only read";
      }
    }
}

void expect_layout_checks(const Runner& run) {
  // Symmetric positive definite, so every operation accepts it.
  const std::vector<float> spd{4.0f, 1.0f, 0.5f, 1.0f, 3.0f, 0.25f, 0.5f, 0.25f, 2.0f};
  // Eight values for a 3 x 3 layout whose last element is at offset 8, so exactly one is missing.
  const std::vector<float> short_by_one(spd.begin(), spd.end() - 1);
  // 2^33 · 2^33 = 2^66 overflows 64 bits, so the shape product must be refused before it can be
  // compared with a storage length.
  const nusk::Layout2 huge{{1ull << 33, 1ull << 33}, {1, 1}, 0};
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    EXPECT_EQ(error_text(run(op, short_by_one, contiguous(3, 3)).result),
              kDispatch +
                  "layout rejected: Storage error: storage length 8 does not cover layout physical offsets 0..=8");
    // The control for the check above: the same layout with all nine values succeeds, so the
    // missing element alone caused that refusal.
    EXPECT_EQ(error_text(run(op, spd, contiguous(3, 3)).result), "<no error>");
    EXPECT_EQ(error_text(run(op, spd, huge).result),
              kDispatch + "layout rejected: Arithmetic overflow in layout calculations: layout shape product");
  }
}

void expect_host_failures_wrapped(const Runner& run) {
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    const Matrix m = with_nan(op);
    // The host must fail on the same operand, and its own message becomes the tail of the expected
    // text. This checks the wrapping without fixing the host's wording.
    auto host = host_outcome(op, view_of(m));
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(error_text(run(op, m.values, contiguous(m.rows, m.cols)).result),
              kDispatch + failure_prefix(op) + ": " + nusk::to_string(host.error()));
  }
  // Two texts spelled out in full.
  const Matrix nan = with_nan(Op::Svd);
  // The loop above would follow a change in the host's wording unnoticed; these literal texts
  // would not.
  EXPECT_EQ(error_text(run(Op::Svd, nan.values, contiguous(nan.rows, nan.cols)).result),
            kDispatch + "SVD decomposition failed: Storage error: SVD input contains a non-finite value");
  const Matrix general = operands_for(Op::Eigenvalues).front();
  EXPECT_EQ(error_text(run(Op::SymmetricEigen, general.values, contiguous(4, 4)).result),
            kDispatch + "Symmetric eigendecomposition failed: Invalid input: symmetric eigensolver input is not "
                        "symmetric at (0, 1)");
}

// The single value could not cover a 2 x 3 layout, so a runner that checked the storage first
// would report that instead of the shape text given in the case.
void expect_shape_checked_first(const Runner& run, std::span<const ShapeCase> cases) {
  for (const ShapeCase& c : cases)
    EXPECT_EQ(error_text(run(c.op, {1.0f}, contiguous(2, 3)).result), kDispatch + c.text) << op_name(c.op);
}

}  // namespace roundtrip_test
