#pragma once
// The calling thread's floating-point control word.
#include <cstdint>

namespace platform {

// While alive, arithmetic on the calling thread that would round to a subnormal result
// gives a zero of the same sign instead; the control word in force before comes back at
// destruction. Subnormal operands are still read as they are. On x86-64 an operation
// that produces a subnormal takes a microcode assist tens of times slower than a normal
// one, so a loop whose values decay towards zero can spend most of its time there.
// Constructed with `active` false it changes nothing.
class FlushSubnormalResults {
 public:
  explicit FlushSubnormalResults(bool active = true);
  ~FlushSubnormalResults();
  FlushSubnormalResults(const FlushSubnormalResults&) = delete;
  FlushSubnormalResults& operator=(const FlushSubnormalResults&) = delete;

 private:
  std::uint32_t saved_;
  bool active_;
};

}  // namespace platform
