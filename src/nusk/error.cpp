/*
 * Renders every error alternative as text in two forms and compares the two error structs that
 * hold C strings. Both public conversions pass the active alternative in `kind` to a stateless
 * visitor, one for user text and one for diagnostics. std::visit needs an overload for each
 * alternative, so a new one must be added to both visitors before this compiles. Lists, pairs,
 * floats and quoted text are formatted by shared helpers from base, which keeps one kind of field
 * looking alike across messages.
 */
#include "nusk/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/format.hpp"

namespace nusk {

using base::format_list;
using base::quote_text;

// Compares the characters of `target`, since a defaulted comparison would compare addresses and
// equal texts may sit at different ones. Both pointers must be non-null. CountRange's defaulted
// equality relies on this operator.
bool CountRangeError::operator==(const CountRangeError& o) const {
  return count == o.count && std::strcmp(target, o.target) == 0;
}
// Equality is by text for the same reason as above, so `reason` must point to a null-terminated
// string.
bool Overflow::operator==(const Overflow& o) const { return std::strcmp(reason, o.reason) == 0; }

namespace {

// Visitor for the user-facing form: free text is inserted as it stands, without quoting or
// escaping.
struct Display {
  std::string operator()(const OutOfBounds& e) const {
    return fmt::format("Index out of bounds: index {0}, shape {1}", format_list(e.index), format_list(e.shape));
  }
  std::string operator()(const IncompatibleSlice& e) const {
    return fmt::format("Incompatible slice: range {0}, shape {1}", base::format_pair(e.range.first, e.range.second),
                       format_list(e.shape));
  }
  std::string operator()(const ShapeMismatch& e) const {
    return fmt::format("Shape mismatch: lhs {0}, rhs {1}", format_list(e.lhs), format_list(e.rhs));
  }
  std::string operator()(const IncompatibleBroadcast& e) const {
    return fmt::format("Incompatible broadcast: from {0} to {1}", format_list(e.from), format_list(e.to));
  }
  std::string operator()(const Overflow& e) const {
    return fmt::format("Arithmetic overflow in layout calculations: {0}", e.reason);
  }
  std::string operator()(const StorageError& e) const { return fmt::format("Storage error: {0}", e.reason); }
  std::string operator()(const ConvergenceError& e) const {
    return fmt::format("Solver did not converge after {0} iterations (residual {1}, tolerance {2})", e.max_iters,
                       base::plain_float(e.residual), base::plain_float(e.tol));
  }
  // The count and target are left out here; only the diagnostic form carries them.
  std::string operator()(const CountRange&) const { return "Element count conversion failed"; }
  std::string operator()(const InvalidInput& e) const { return fmt::format("Invalid input: {0}", e.text); }
  std::string operator()(const NumericalBreakdown& e) const {
    return fmt::format("Numerical breakdown: {0}", e.text);
  }
  std::string operator()(const NotPositiveDefinite& e) const {
    return fmt::format("Matrix is not positive definite: {0}", e.detail);
  }
};

// Visitor for the diagnostic form. Doubled braces are fmt's escape for literal ones, and strings
// pass through quote_text, so an Overflow prints as its type name followed by its named field in
// braces.
struct Debug {
  std::string operator()(const OutOfBounds& e) const {
    return fmt::format("OutOfBounds {{ index: {}, shape: {} }}", format_list(e.index), format_list(e.shape));
  }
  std::string operator()(const IncompatibleSlice& e) const {
    return fmt::format("IncompatibleSlice {{ range: {}, shape: {} }}",
                       base::format_pair(e.range.first, e.range.second), format_list(e.shape));
  }
  std::string operator()(const ShapeMismatch& e) const {
    return fmt::format("ShapeMismatch {{ lhs: {}, rhs: {} }}", format_list(e.lhs), format_list(e.rhs));
  }
  std::string operator()(const IncompatibleBroadcast& e) const {
    return fmt::format("IncompatibleBroadcast {{ from: {}, to: {} }}", format_list(e.from), format_list(e.to));
  }
  std::string operator()(const Overflow& e) const {
    return fmt::format("Overflow {{ reason: {} }}", quote_text(e.reason));
  }
  std::string operator()(const StorageError& e) const {
    return fmt::format("StorageError {{ reason: {} }}", quote_text(e.reason));
  }
  std::string operator()(const ConvergenceError& e) const {
    return fmt::format("ConvergenceError {{ max_iters: {}, residual: {}, tol: {} }}", e.max_iters,
                       base::debug_float(e.residual), base::debug_float(e.tol));
  }
  // Nests the output of the CountRangeError overload, so a count of 5 gives
  // `CountRange(CountRangeError { count: 5, ... })`.
  std::string operator()(const CountRange& e) const { return fmt::format("CountRange({})", debug_string(e.value)); }
  std::string operator()(const InvalidInput& e) const {
    return fmt::format("InvalidInput({})", quote_text(e.text));
  }
  std::string operator()(const NumericalBreakdown& e) const {
    return fmt::format("NumericalBreakdown({})", quote_text(e.text));
  }
  std::string operator()(const NotPositiveDefinite& e) const {
    return fmt::format("NotPositiveDefinite {{ detail: {} }}", quote_text(e.detail));
  }
};

}  // namespace

std::string to_string(const NuskError& e) { return std::visit(Display{}, e.kind); }
std::string debug_string(const NuskError& e) { return std::visit(Debug{}, e.kind); }
std::string debug_string(const CountRangeError& e) {
  return fmt::format("CountRangeError {{ count: {}, target: {} }}", e.count, quote_text(e.target));
}

}  // namespace nusk
