#pragma once
// NuskError: the one error type of the host array core and of the CPU numeric and
// linear-algebra code built on it.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/variant_error.hpp"

namespace nusk {

using Dims = std::vector<std::uint64_t>;

struct CountRangeError {
  std::uint64_t count = 0;
  const char* target = "";  // static text
  bool operator==(const CountRangeError& o) const;
};

struct OutOfBounds {
  Dims index;
  Dims shape;
  bool operator==(const OutOfBounds&) const = default;
};
struct IncompatibleSlice {
  std::pair<std::uint64_t, std::uint64_t> range;
  Dims shape;
  bool operator==(const IncompatibleSlice&) const = default;
};
struct ShapeMismatch {
  Dims lhs;
  Dims rhs;
  bool operator==(const ShapeMismatch&) const = default;
};
struct IncompatibleBroadcast {
  Dims from;
  Dims to;
  bool operator==(const IncompatibleBroadcast&) const = default;
};
struct Overflow {
  const char* reason = "";  // static text naming the computation
  bool operator==(const Overflow& o) const;
};
struct StorageError {
  std::string reason;
  bool operator==(const StorageError&) const = default;
};
struct ConvergenceError {
  std::uint64_t max_iters = 0;
  double residual = 0;
  double tol = 0;
  bool operator==(const ConvergenceError&) const = default;
};
struct CountRange {
  CountRangeError value;
  bool operator==(const CountRange&) const = default;
};
struct InvalidInput {
  std::string text;
  bool operator==(const InvalidInput&) const = default;
};
struct NumericalBreakdown {
  std::string text;
  bool operator==(const NumericalBreakdown&) const = default;
};
struct NotPositiveDefinite {
  std::string detail;
  bool operator==(const NotPositiveDefinite&) const = default;
};

struct NuskError
    : base::VariantError<OutOfBounds, IncompatibleSlice, ShapeMismatch, IncompatibleBroadcast, Overflow, StorageError,
                         ConvergenceError, CountRange, InvalidInput, NumericalBreakdown, NotPositiveDefinite> {
  using VariantError::VariantError;
  bool operator==(const NuskError&) const = default;
};

template <typename T>
using Result = std::expected<T, NuskError>;

// Shorthand for returning an error from a Result-returning function.
inline std::unexpected<NuskError> fail(NuskError e) { return std::unexpected(std::move(e)); }

// Display text, as users see it.
std::string to_string(const NuskError& e);
// Diagnostic form, as stop messages carry it: `Overflow { reason: "..." }`.
std::string debug_string(const NuskError& e);
std::string debug_string(const CountRangeError& e);

}  // namespace nusk
