/*
 * Supplies the non-template steps of the round trips: shape tests, result sizes, empty host values
 * and the transposed SVD factor. The shape tests and size arithmetic run before the download and
 * report bad operands as errors. A failure that no operand can cause stops the program instead.
 */
#include "dravent_core/domain/decomposition/round_trip.hpp"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "base/stop.hpp"

namespace dravent_core::domain::decomposition::round_trip {

// Every host error kind becomes `Dispatch`, so the original kind survives only in the text.
AcceleratorError host_failure(std::string_view prefix, const nusk::NuskError& err) {
  return Dispatch{fmt::format("{}: {}", prefix, nusk::to_string(err))};
}

nusk::OwnedArray2 empty_host_array() {
  auto empty = nusk::array2_from_shape_vec({0, 0}, {});
  if (!empty) base::stop("invariant: shape [0,0] is consistent with an empty vec");
  return std::move(*empty);
}

AccelResult<void> require_square_shape(const nusk::Layout2& layout, const Operation& op) {
  const auto [rows, cols] = layout.shape;
  // A [0, 0] operand passes, which lets callers reach their n = 0 branches.
  if (rows != cols)
    return fail(Dispatch{fmt::format("{0} square matrix, got shape [{1}, {2}]", op.requirement, rows, cols)});
  return {};
}

AccelResult<void> require_elements(const nusk::Layout2& layout, std::string_view subject) {
  const auto [rows, cols] = layout.shape;
  if (rows == 0 || cols == 0)
    return fail(Dispatch{fmt::format("{0} is undefined for empty matrix with shape [{1}, {2}]", subject, rows, cols)});
  return {};
}

nusk::ArrayView empty_host_view() {
  auto layout = nusk::layout2_new({0, 0}, {0, 1}, 0);
  if (!layout) base::stop("infallible: empty matrix layout");
  auto view = nusk::array_view_new(std::span<const float>(), *layout);
  if (!view) base::stop("infallible: empty matrix layout");
  return *view;
}

AccelResult<std::vector<std::uint64_t>> factor_bytes(const Operation& op, std::initializer_list<FactorSize> sizes) {
  // No host object may exceed the largest signed size; past it a vector cannot even be
  // asked for.
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  std::vector<std::uint64_t> out;
  out.reserve(sizes.size());
  for (const FactorSize& f : sizes) {
    std::uint64_t count = 0, bytes = 0;
    // Both products are checked before `bytes` is compared: 2^32 × 2^32 already overflows `count`,
    // while 2^31 × 2^30 elements of 4 bytes give 2^63, which fits 64 bits but exceeds kLargest by
    // one.
    if (__builtin_mul_overflow(f.rows, f.cols, &count) || __builtin_mul_overflow(count, f.bytes, &bytes) ||
        bytes > kLargest)
      return fail(host_failure(op.failure, nusk::Overflow{"layout shape product"}));
    // `check_factors` pairs sizes with results by position, so the order must match; a zero extent
    // gives 0 bytes, which it skips.
    out.push_back(bytes);
  }
  return out;
}

std::vector<float> svd_vt(const linalg::svd::SvdFactors& f) {
  const auto [n, k] = f.v.layout.shape;
  std::vector<float> vt(f.v.data.size(), 0.0f);
  // With n = 3 and k = 2, V's element (1, 0) at index 2 moves to (0, 1) at index 1.
  if (auto ok = nusk::dense_transpose(f.v.data, vt, n, k); !ok) base::stop_with("invariant: V holds its shape", ok.error());
  return vt;
}

AccelResult<void> require_tall(const nusk::Layout2& layout) {
  const auto [m, n] = layout.shape;
  // With m = 0 only n = 0 gets through, so the shortcut without rows can return m = n = 0.
  if (m < n) return fail(Dispatch{fmt::format("Bidiagonalization requires m \u2265 n, got shape [{0}, {1}]", m, n)});
  return {};
}

}  // namespace dravent_core::domain::decomposition::round_trip
