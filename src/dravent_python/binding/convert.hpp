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

std::optional<float> extract_f32(PyObject* obj, const char* param);
std::optional<std::uint64_t> extract_u64(PyObject* obj, const char* param);
std::optional<std::string> extract_text(PyObject* obj, const char* param);
std::optional<std::vector<float>> extract_f32_seq(PyObject* obj, const char* param);
std::optional<std::vector<std::uint64_t>> extract_u64_seq(PyObject* obj, const char* param);

// Without the note: the raw conversions, for callers that add context themselves.
std::optional<float> to_f32(PyObject* obj);
std::optional<std::uint64_t> to_u64(PyObject* obj);

}  // namespace dravent_python::binding
