/*
 * Pins the two text forms of an error, the readable one from to_string and the diagnostic one from
 * debug_string, and shows that a stop raised from an error carries the diagnostic form after its
 * prefix.
 */
#include "nusk/error.hpp"

#include <gtest/gtest.h>

#include "base/stop.hpp"

using namespace nusk;

TEST(NuskErrorDisplay, TextsAndDiagnosticForms) {
  struct Case {
    NuskError err;
    const char* display;
    const char* debug;
  };
  // The two forms treat values differently: a residual of 1.0 reads as 1 in the display text but
  // stays 1.0 in the diagnostic one, and 1e-7 is written out as 0.0000001 only for display. Quotes
  // inside a reason are escaped only in the diagnostic form, and the count and target of a
  // CountRange appear only there.
  const Case cases[] = {
      {OutOfBounds{{2, 0}, {2, 2}}, "Index out of bounds: index [2, 0], shape [2, 2]",
       "OutOfBounds { index: [2, 0], shape: [2, 2] }"},
      {IncompatibleSlice{{3, 7}, {}}, "Incompatible slice: range (3, 7), shape []",
       "IncompatibleSlice { range: (3, 7), shape: [] }"},
      {ShapeMismatch{{2}, {3, 1}}, "Shape mismatch: lhs [2], rhs [3, 1]", "ShapeMismatch { lhs: [2], rhs: [3, 1] }"},
      {IncompatibleBroadcast{{4}, {2, 3}}, "Incompatible broadcast: from [4] to [2, 3]",
       "IncompatibleBroadcast { from: [4], to: [2, 3] }"},
      {Overflow{"layout shape product"}, "Arithmetic overflow in layout calculations: layout shape product",
       "Overflow { reason: \"layout shape product\" }"},
      {StorageError{"say \"hi\""}, "Storage error: say \"hi\"", "StorageError { reason: \"say \\\"hi\\\"\" }"},
      {ConvergenceError{500, 1.0, 1e-7},
       "Solver did not converge after 500 iterations (residual 1, tolerance 0.0000001)",
       "ConvergenceError { max_iters: 500, residual: 1.0, tol: 1e-7 }"},
      {CountRange{{5, "xyz"}}, "Element count conversion failed",
       "CountRange(CountRangeError { count: 5, target: \"xyz\" })"},
      {InvalidInput{"abc"}, "Invalid input: abc", "InvalidInput(\"abc\")"},
      {NumericalBreakdown{"pivot"}, "Numerical breakdown: pivot", "NumericalBreakdown(\"pivot\")"},
      {NotPositiveDefinite{"d"}, "Matrix is not positive definite: d", "NotPositiveDefinite { detail: \"d\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.err), c.display);
    EXPECT_EQ(debug_string(c.err), c.debug);
  }
}

TEST(NuskErrorDisplay, StopCarriesDiagnosticForm) {
  try {
    // stop_with has to leave by throwing; if it returned, FAIL would end the test.
    base::stop_with("C-contiguous layout must construct", NuskError(Overflow{"C-contiguous stride multiplication"}));
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message,
              "C-contiguous layout must construct: Overflow { reason: \"C-contiguous stride multiplication\" }");
  }
}
