#pragma once
// Runs a callable that is expected to stop and returns the stop message; fails the
// test (and returns "") when it finishes normally.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/stop.hpp"

namespace nusk_test {

template <typename F>
std::string stop_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const base::Stop& s) {
    return s.message;
  }
  ADD_FAILURE() << "expected a stop";
  return "";
}

}  // namespace nusk_test
