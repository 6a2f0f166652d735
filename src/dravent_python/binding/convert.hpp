#pragma once
// Argument conversions. Every failure keeps the exception of the conversion that
// refused the value and gains the note "while processing '<name>'".
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravent_python::binding {

// Clears the exception currently set when it is an ordinary one (an `Exception`) and
// answers true; a KeyboardInterrupt, SystemExit or other BaseException stays set and
// the answer is false, so the caller propagates it instead of replacing it.
bool clear_ordinary_error();

// Adds the argument note to the exception currently set.
void add_argument_note(const char* param);

// Sets the downcast TypeError: "'<type>' object is not an instance of '<expected>'",
// or "'None' is not an instance of '<expected>'".
void set_downcast_error(PyObject* obj, const char* expected);

// A parameter that takes a non-negative integer (a length, a count, an axis, an
// exponent, a seed): an int or any object with __index__. A negative value raises
// ValueError `refusal` followed by the value, e.g. refusal "len must be a non-negative
// integer, got " gives "len must be a non-negative integer, got -3"; nothing is
// inferred from -1. Above 2**64 - 1 CPython's OverflowError stays.
struct NonNegative {
  const char* param;         // named by the argument note
  std::string_view refusal;  // what the parameter accepts, ending where the value goes
};

// The shape of `reshape` and of the random arrays.
inline constexpr NonNegative kShapeLengths{"shape", "shape lengths must be non-negative integers, got "};

std::optional<float> extract_f32(PyObject* obj, const char* param);
std::optional<std::uint64_t> extract_u64(PyObject* obj, const NonNegative& spec);
std::optional<std::string> extract_text(PyObject* obj, const char* param);
std::optional<std::vector<float>> extract_f32_seq(PyObject* obj, const char* param);
// Every item a non-negative integer; `refusal` speaks of the items.
std::optional<std::vector<std::uint64_t>> extract_u64_seq(PyObject* obj, const NonNegative& spec);

// Without the note: the raw conversions, for callers that add context themselves.
std::optional<float> to_f32(PyObject* obj);
std::optional<std::uint64_t> to_u64(PyObject* obj, std::string_view refusal);

}  // namespace dravent_python::binding
