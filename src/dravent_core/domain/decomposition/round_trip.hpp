#pragma once
// The host round trips of both backends, written once: operand checks, an empty
// shortcut where the operation has one, a check that every factor fits the device
// before anything is allocated on the host, one download of the whole storage, the
// host algorithm on a view with the operand's own layout (so nothing is gathered or
// reordered on the device), and one upload per factor. Each step releases what the
// call made before it when it fails; no partial result is returned.
//
// A backend takes part through a policy type P with static members:
//   Context, Buffer, PairBuffer, Pair        the device handle, f32 and 8-byte storages
//   check_operand(ctx, operand, layout, op)  the layout fits and the storage is ctx's
//   shared_square_test, check_shared_square  a square test with one message for all
//                                            operations (used where `op` has none of its own)
//   download(ctx, operand)                   the whole storage as a host vector
//   upload(ctx, values), upload_pairs(ctx, pairs), empty(ctx), empty_pairs(ctx)
//   check_capacity(ctx, bytes)               the error an upload of `bytes` would meet
//   shortcuts                                the backend's empty shortcuts (`Shortcuts`)
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravent_core/domain/decomposition/records.hpp"
#include "dravent_core/domain/error.hpp"
#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"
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
#include "nusk_ops/application/linalg/svd/rank.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"

namespace dravent_core::domain::decomposition::round_trip {

// The names one operation shows in its messages.
struct Operation {
  std::string_view name;         // the operand messages: "SVD", "symmetric eigendecomposition"
  std::string_view requirement;  // a square test of its own: "Eigenvalues require"
  std::string_view failure;      // the prefix of host failures: "SVD decomposition failed"
  // The shape message is the operation's own on every backend (else a backend may
  // use its shared square test).
  bool own_square_message = false;
};

// The empty shortcuts that differ between the backends; the others are the same.
struct Shortcuts {
  bool bidiagonalize_without_rows = false;  // rows = 0: three empty storages, m = n = 0
  bool hessenberg_empty = false;            // n = 0: two empty storages
  bool col_piv_qr_empty = false;            // 0 × 0: two empty storages, no host record
  bool full_piv_lu_empty = false;           // n = 0: one empty storage, no host record
  bool symmetric_eigen_solves_empty = false;  // n = 0: the solver runs on a [0, 0] view
};

// The symmetric eigensolver's tolerance on both backends: 2^-23.
inline constexpr float kSymmetricEigenTolerance = 0x1p-23f;

// `Dispatch` "<prefix>: <display text of the host error>".
AcceleratorError host_failure(std::string_view prefix, const nusk::NuskError& err);

// An empty [0, 0] host array for the records of empty operands.
nusk::OwnedArray2 empty_host_array();

// The shape test of `check_square`.
AccelResult<void> require_square_shape(const nusk::Layout2& layout, const Operation& op);

// A [0, 0] view of no storage.
nusk::ArrayView empty_host_view();

// One result of the call: rows × cols elements of `bytes` each, kept on the device or
// (a permutation) on the host.
struct FactorSize {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t bytes = 4;
  bool on_device = true;
};

// The byte size of each result, or `Overflow` "layout shape product" (wrapped with the
// operation's failure text) when one cannot be held in memory at all.
AccelResult<std::vector<std::uint64_t>> factor_bytes(const Operation& op, std::initializer_list<FactorSize> sizes);

// rows = cols, else `Dispatch` "<requirement> square matrix, got shape [{0}, {1}]",
// then the operand checks; or the backend's shared square test. The order n.
template <typename P>
AccelResult<std::uint64_t> check_square(const typename P::Context& ctx, const typename P::Buffer& operand,
                                        const nusk::Layout2& layout, const Operation& op) {
  if constexpr (P::shared_square_test)
    if (!op.own_square_message) return P::check_shared_square(ctx, operand, layout, op);
  if (auto sq = require_square_shape(layout, op); !sq) return fail(std::move(sq.error()));
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  return layout.shape[0];
}

// Every device result fits the device (the error an upload of it would meet) and every
// result fits the address space, before the host allocates anything for the call.
// A host result (a permutation) is held to the device's largest array as well, counted
// in 4-byte elements: an operand with a row has at least as many elements as its
// permutation has entries, so only an empty operand of a huge extent is refused, where
// the host would otherwise fill its memory with the permutation and its Python list.
template <typename P>
AccelResult<void> check_factors(const typename P::Context& ctx, const Operation& op,
                                std::initializer_list<FactorSize> sizes) {
  auto bytes = factor_bytes(op, sizes);
  if (!bytes) return fail(std::move(bytes.error()));
  std::size_t i = 0;
  for (const FactorSize& f : sizes) {
    std::uint64_t b = (*bytes)[i++];
    if (!f.on_device) b = b / f.bytes * 4;
    if (b == 0) continue;
    if (auto ok = P::check_capacity(ctx, b); !ok) return ok;
  }
  return {};
}

// Downloads the whole storage, runs `algorithm` on it through `layout` and wraps its
// failure with the operation's prefix. The host copy goes on every path.
template <typename P, typename Algorithm>
auto run_on_host(const typename P::Context& ctx, const typename P::Buffer& operand, const nusk::Layout2& layout,
                 std::string_view prefix, Algorithm&& algorithm)
    -> AccelResult<typename std::invoke_result_t<Algorithm, const nusk::ArrayView&>::value_type> {
  auto host = P::download(ctx, operand);
  if (!host) return fail(std::move(host.error()));
  auto result = std::forward<Algorithm>(algorithm)(nusk::ArrayView{host->data(), host->size(), layout});
  if (!result) return fail(host_failure(prefix, result.error()));
  return std::move(*result);
}

// One new storage per factor, in order; when one fails the earlier ones are released
// and its error is returned.
template <typename P, std::size_t N>
AccelResult<std::array<typename P::Buffer, N>> upload_factors(const typename P::Context& ctx,
                                                              const std::array<std::span<const float>, N>& factors) {
  std::array<typename P::Buffer, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto uploaded = P::upload(ctx, factors[i]);
    if (!uploaded) return fail(std::move(uploaded.error()));
    out[i] = std::move(*uploaded);
  }
  return out;
}

// N new empty storages, for the results of empty operands.
template <typename P, std::size_t N>
AccelResult<std::array<typename P::Buffer, N>> empty_storages(const typename P::Context& ctx) {
  std::array<typename P::Buffer, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto storage = P::empty(ctx);
    if (!storage) return fail(std::move(storage.error()));
    out[i] = std::move(*storage);
  }
  return out;
}

namespace ops {
inline constexpr Operation kEigenvalues{"eigenvalues", "Eigenvalues require", "General eigenvalues failed"};
inline constexpr Operation kSymmetricEigen{"symmetric eigendecomposition", "Symmetric eigendecomposition requires",
                                           "Symmetric eigendecomposition failed"};
inline constexpr Operation kHessenberg{"Hessenberg", "Hessenberg requires", "Hessenberg reduction failed"};
inline constexpr Operation kSchur{"Schur", "Schur decomposition requires", "Schur decomposition failed"};
inline constexpr Operation kMatexp{"matrix exponential", "Matrix exponential requires", "Matrix exponential failed",
                                   true};
inline constexpr Operation kColPivQr{"ColPivQR", "", "ColPivQR decomposition failed"};
inline constexpr Operation kFullPivLu{"FullPivLU", "FullPivLU requires", "FullPivLU decomposition failed"};
inline constexpr Operation kBunchKaufman{"Bunch-Kaufman", "Bunch-Kaufman requires",
                                         "Bunch-Kaufman decomposition failed"};
inline constexpr Operation kSvd{"SVD", "", "SVD decomposition failed"};
inline constexpr Operation kSingularValues{"singular values", "", "Singular values failed"};
inline constexpr Operation kPinv{"pseudoinverse", "", "Pseudoinverse failed"};
inline constexpr Operation kMatrixRank{"matrix rank", "", "Matrix rank failed"};
inline constexpr Operation kBidiagonalize{"bidiagonalization", "", "Bidiagonalization failed"};
}  // namespace ops

// ---- the entries -------------------------------------------------------------------

namespace linalg = nusk_ops::application::linalg;

template <typename P>
AccelResult<typename P::PairBuffer> eigenvalues(const typename P::Context& ctx, const typename P::Buffer& operand,
                                                const nusk::Layout2& layout) {
  const Operation& op = ops::kEigenvalues;
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return P::empty_pairs(ctx);
  if (auto ok = check_factors<P>(ctx, op, {{*n, 1, 8}}); !ok) return fail(std::move(ok.error()));
  auto values = run_on_host<P>(ctx, operand, layout, op.failure, linalg::eigen::general_eigenvalues);
  if (!values) return fail(std::move(values.error()));
  std::vector<typename P::Pair> pairs;
  pairs.reserve(values->size());
  for (const linalg::eigen::Eigenvalue& v : *values) pairs.push_back({v.re, v.im});
  return P::upload_pairs(ctx, pairs);
}

template <typename P>
AccelResult<DeviceSymmetricEigen<typename P::Buffer>> symmetric_eigen(const typename P::Context& ctx,
                                                                      const typename P::Buffer& operand,
                                                                      const nusk::Layout2& layout) {
  const Operation& op = ops::kSymmetricEigen;
  const auto jacobi = [](const nusk::ArrayView& a) {
    return linalg::eigen::symmetric_eigen_jacobi(a, kSymmetricEigenTolerance);
  };
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<P, 2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    linalg::eigen::SymmetricEigen eigen{{}, empty_host_array()};
    if constexpr (P::shortcuts.symmetric_eigen_solves_empty) {
      auto solved = jacobi(empty_host_view());
      if (!solved) return fail(host_failure("Symmetric eigendecomposition empty failed", solved.error()));
      eigen = std::move(*solved);
    }
    return DeviceSymmetricEigen<typename P::Buffer>{std::move(eigen), std::move((*empty)[0]), std::move((*empty)[1]),
                                                    0};
  }
  if (auto ok = check_factors<P>(ctx, op, {{*n, 1}, {*n, *n}}); !ok) return fail(std::move(ok.error()));
  auto eigen = run_on_host<P>(ctx, operand, layout, op.failure, jacobi);
  if (!eigen) return fail(std::move(eigen.error()));
  auto stored = upload_factors<P, 2>(ctx, {eigen->eigenvalues, eigen->eigenvectors.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSymmetricEigen<typename P::Buffer>{std::move(*eigen), std::move((*stored)[0]),
                                                  std::move((*stored)[1]), *n};
}

template <typename P>
AccelResult<DeviceHessenbergFactors<typename P::Buffer>> hessenberg(const typename P::Context& ctx,
                                                                    const typename P::Buffer& operand,
                                                                    const nusk::Layout2& layout) {
  const Operation& op = ops::kHessenberg;
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (P::shortcuts.hessenberg_empty && *n == 0) {
    auto empty = empty_storages<P, 2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceHessenbergFactors<typename P::Buffer>{0, std::move((*empty)[0]), std::move((*empty)[1])};
  }
  if (auto ok = check_factors<P>(ctx, op, {{*n, *n}, {*n, *n}}); !ok) return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::eigen::hessenberg_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<P, 2>(ctx, {factors->q.data, factors->h.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceHessenbergFactors<typename P::Buffer>{*n, std::move((*stored)[0]), std::move((*stored)[1])};
}

template <typename P>
AccelResult<DeviceSchurFactors<typename P::Buffer>> schur(const typename P::Context& ctx,
                                                          const typename P::Buffer& operand,
                                                          const nusk::Layout2& layout) {
  const Operation& op = ops::kSchur;
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<P, 2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSchurFactors<typename P::Buffer>{0, std::move((*empty)[0]), std::move((*empty)[1])};
  }
  if (auto ok = check_factors<P>(ctx, op, {{*n, *n}, {*n, *n}}); !ok) return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::eigen::schur_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 q = linalg::eigen::schur_q(*factors);
  const nusk::OwnedArray2 t = linalg::eigen::schur_t(*factors);
  auto stored = upload_factors<P, 2>(ctx, {q.data, t.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSchurFactors<typename P::Buffer>{*n, std::move((*stored)[0]), std::move((*stored)[1])};
}

template <typename P>
AccelResult<typename P::Buffer> matexp(const typename P::Context& ctx, const typename P::Buffer& operand,
                                       const nusk::Layout2& layout) {
  const Operation& op = ops::kMatexp;
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return P::empty(ctx);
  if (auto ok = check_factors<P>(ctx, op, {{*n, *n}}); !ok) return fail(std::move(ok.error()));
  auto exp = run_on_host<P>(ctx, operand, layout, op.failure, linalg::eigen::matrix_exponential);
  if (!exp) return fail(std::move(exp.error()));
  return P::upload(ctx, exp->data);
}

template <typename P>
AccelResult<DeviceColPivQrFactors<typename P::Buffer>> col_piv_qr(const typename P::Context& ctx,
                                                                  const typename P::Buffer& operand,
                                                                  const nusk::Layout2& layout) {
  const Operation& op = ops::kColPivQr;
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (P::shortcuts.col_piv_qr_empty && m == 0 && n == 0) {
    auto empty = empty_storages<P, 2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceColPivQrFactors<typename P::Buffer>{
        {}, std::nullopt, std::move((*empty)[0]), std::move((*empty)[1]), 0, 0, 0};
  }
  if (auto ok = check_factors<P>(ctx, op, {{m, m}, {m, n}, {n, 1, 8, false}}); !ok) return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::factor::col_piv_qr_scaled);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 q = linalg::factor::col_piv_qr_q(*factors);
  const nusk::OwnedArray2 r = linalg::factor::col_piv_qr_r(*factors);
  auto stored = upload_factors<P, 2>(ctx, {q.data, r.data});
  if (!stored) return fail(std::move(stored.error()));
  std::vector<std::uint64_t> perm = factors->perm;
  const std::uint64_t rank = factors->rank;
  return DeviceColPivQrFactors<typename P::Buffer>{std::move(perm), std::move(*factors), std::move((*stored)[0]),
                                                   std::move((*stored)[1]), rank, m, n};
}

template <typename P>
AccelResult<DeviceFullPivLuFactors<typename P::Buffer>> full_piv_lu(const typename P::Context& ctx,
                                                                    const typename P::Buffer& operand,
                                                                    const nusk::Layout2& layout) {
  const Operation& op = ops::kFullPivLu;
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (P::shortcuts.full_piv_lu_empty && *n == 0) {
    auto empty = P::empty(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceFullPivLuFactors<typename P::Buffer>{{}, {}, std::nullopt, std::move(*empty), 0, 0};
  }
  if (auto ok = check_factors<P>(ctx, op, {{*n, *n}, {*n, 1, 8, false}, {*n, 1, 8, false}}); !ok)
    return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::factor::full_piv_lu_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto lu = P::upload(ctx, factors->packed);
  if (!lu) return fail(std::move(lu.error()));
  std::vector<std::uint64_t> row_perm = factors->row_perm;
  std::vector<std::uint64_t> col_perm = factors->col_perm;
  const std::uint64_t rank = factors->rank;
  return DeviceFullPivLuFactors<typename P::Buffer>{std::move(row_perm), std::move(col_perm), std::move(*factors),
                                                    std::move(*lu), rank, *n};
}

template <typename P>
AccelResult<DeviceBunchKaufmanFactors<typename P::Buffer>> bunch_kaufman(const typename P::Context& ctx,
                                                                         const typename P::Buffer& operand,
                                                                         const nusk::Layout2& layout) {
  const Operation& op = ops::kBunchKaufman;
  auto n = check_square<P>(ctx, operand, layout, op);
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<P, 2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceBunchKaufmanFactors<typename P::Buffer>{{}, std::move((*empty)[0]), std::move((*empty)[1]), 0};
  }
  if (auto ok = check_factors<P>(ctx, op, {{*n, *n}, {*n, *n}, {*n, 1, 8, false}}); !ok)
    return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::factor::bunch_kaufman_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 l = linalg::factor::bunch_kaufman_l(*factors);
  const nusk::OwnedArray2 d = linalg::factor::bunch_kaufman_d(*factors);
  auto stored = upload_factors<P, 2>(ctx, {l.data, d.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceBunchKaufmanFactors<typename P::Buffer>{std::move(factors->perm), std::move((*stored)[0]),
                                                       std::move((*stored)[1]), *n};
}

// Vᵀ [k, n] from the record's V [n, k], formed on the host: the storage the caller
// hands out.
std::vector<float> svd_vt(const linalg::svd::SvdFactors& f);

template <typename P>
AccelResult<DeviceSvdFactors<typename P::Buffer>> svd(const typename P::Context& ctx,
                                                      const typename P::Buffer& operand, const nusk::Layout2& layout) {
  const Operation& op = ops::kSvd;
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (m == 0 || n == 0) {
    // The host SVD refuses empty shapes; the empty answer needs no host work.
    auto empty = empty_storages<P, 3>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSvdFactors<typename P::Buffer>{linalg::svd::SvdFactors{{}, empty_host_array(), empty_host_array()},
                                                std::move((*empty)[0]), std::move((*empty)[1]),
                                                std::move((*empty)[2]), m, n};
  }
  const std::uint64_t k = m < n ? m : n;
  if (auto ok = check_factors<P>(ctx, op, {{m, k}, {k, n}, {k, 1}}); !ok) return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::svd::svd_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const std::vector<float> vt = svd_vt(*factors);
  auto stored = upload_factors<P, 3>(ctx, {factors->u.data, vt, factors->s});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSvdFactors<typename P::Buffer>{std::move(*factors), std::move((*stored)[0]), std::move((*stored)[1]),
                                              std::move((*stored)[2]), m, n};
}

template <typename P>
AccelResult<typename P::Buffer> singular_values(const typename P::Context& ctx, const typename P::Buffer& operand,
                                                const nusk::Layout2& layout) {
  const Operation& op = ops::kSingularValues;
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (m == 0 || n == 0) return P::empty(ctx);
  if (auto ok = check_factors<P>(ctx, op, {{m < n ? m : n, 1}}); !ok) return fail(std::move(ok.error()));
  auto values = run_on_host<P>(ctx, operand, layout, op.failure, linalg::svd::svd_singular_values);
  if (!values) return fail(std::move(values.error()));
  return P::upload(ctx, *values);
}

template <typename P>
AccelResult<typename P::Buffer> pinv(const typename P::Context& ctx, const typename P::Buffer& operand,
                                     const nusk::Layout2& layout) {
  const Operation& op = ops::kPinv;
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (m == 0 || n == 0) return P::empty(ctx);
  if (auto ok = check_factors<P>(ctx, op, {{n, m}}); !ok) return fail(std::move(ok.error()));
  auto inverse = run_on_host<P>(ctx, operand, layout, op.failure, linalg::svd::svd_pseudoinverse);
  if (!inverse) return fail(std::move(inverse.error()));
  return P::upload(ctx, inverse->data);
}

// "<subject> is undefined for empty matrix with shape [{0}, {1}]" for an operand
// without elements.
AccelResult<void> require_elements(const nusk::Layout2& layout, std::string_view subject);

// The numerical rank, counted from the singular values `singular_values` computes by the
// function `pinv` decides its rank with. No upload. An operand without elements is
// refused first (require_elements, with the backend's `subject`); a matrix holding a
// NaN is `Dispatch` "matrix rank is undefined for a matrix containing NaN", one holding
// ±inf (and no NaN) "matrix rank is undefined for a matrix containing an infinite
// entry".
template <typename P>
AccelResult<std::uint64_t> matrix_rank(const typename P::Context& ctx, const typename P::Buffer& operand,
                                       const nusk::Layout2& layout, std::string_view subject) {
  const Operation& op = ops::kMatrixRank;
  if (auto r = require_elements(layout, subject); !r) return fail(std::move(r.error()));
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  auto counted = run_on_host<P>(ctx, operand, layout, op.failure, linalg::svd::numerical_rank);
  if (!counted) return fail(std::move(counted.error()));
  if (counted->has_nan) return fail(Dispatch{"matrix rank is undefined for a matrix containing NaN"});
  if (counted->has_infinity) return fail(Dispatch{"matrix rank is undefined for a matrix containing an infinite entry"});
  return counted->rank;
}

// "Bidiagonalization requires m ≥ n, got shape [{0}, {1}]" comes first.
AccelResult<void> require_tall(const nusk::Layout2& layout);

template <typename P>
AccelResult<DeviceBidiagonalFactors<typename P::Buffer>> bidiagonalize(const typename P::Context& ctx,
                                                                       const typename P::Buffer& operand,
                                                                       const nusk::Layout2& layout) {
  const Operation& op = ops::kBidiagonalize;
  if (auto tall = require_tall(layout); !tall) return fail(std::move(tall.error()));
  if (auto r = P::check_operand(ctx, operand, layout, op); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (P::shortcuts.bidiagonalize_without_rows && m == 0) {
    auto empty = empty_storages<P, 3>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceBidiagonalFactors<typename P::Buffer>{0, 0, std::move((*empty)[0]), std::move((*empty)[1]),
                                                       std::move((*empty)[2])};
  }
  if (auto ok = check_factors<P>(ctx, op, {{m, m}, {m, n}, {n, n}}); !ok) return fail(std::move(ok.error()));
  auto factors = run_on_host<P>(ctx, operand, layout, op.failure, linalg::svd::bidiagonal_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<P, 3>(ctx, {factors->u.data, factors->b.data, factors->v.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceBidiagonalFactors<typename P::Buffer>{m, n, std::move((*stored)[0]), std::move((*stored)[1]),
                                                     std::move((*stored)[2])};
}

}  // namespace dravent_core::domain::decomposition::round_trip
