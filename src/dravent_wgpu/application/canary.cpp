/*
 * Scans WGSL operator text for calls to certain built-ins and turns a match into an Unsupported
 * error when the kernel is F64 and the backend is Vulkan. Two constant tables drive the scan: one
 * whose rows carry a reason of their own, and one of plain call patterns sharing a single reason;
 * the first is consulted before the second. The device context overloads only look up the backend
 * and then defer to the overloads that take it directly, so the decision itself needs no device.
 */
#include "dravent_wgpu/application/canary.hpp"

#include <array>

#include <fmt/format.h>

namespace dravent_wgpu::application {

namespace {

// Each pattern ends in its opening parenthesis, so "exp(" does not match inside "exp2(x)" and a
// bare identifier without a call is ignored.
struct HazardRow {
  WgslHazard hazard;
  std::string_view pattern;
  std::string_view reason;
};

constexpr std::array<HazardRow, 4> kHazards{{
    {WgslHazard::Exp, "exp(",
     "the shader translator lowers f64 `exp` to the GLSL.std.450 Exp instruction, which admits only 16/32-bit "
     "operands; f32-grade results were observed on a discrete desktop GPU and a worst "
     "relative error of 1 on a software Vulkan implementation"},
    {WgslHazard::Log, "log(",
     "the shader translator lowers f64 `log` to the GLSL.std.450 Log instruction, which admits only 16/32-bit "
     "operands; a pipeline-compile abort with exception code 0xc0000005 was observed on that GPU"},
    {WgslHazard::Pow, "pow(",
     "the shader translator lowers f64 `pow` to the GLSL.std.450 Pow instruction, which admits only 16/32-bit "
     "operands; a dispatch access violation (0xc0000005) was observed on that GPU"},
    {WgslHazard::Tanh, "tanh(",
     "the shader translator lowers f64 `tanh` to the GLSL.std.450 Tanh instruction, which admits only 16/32-bit "
     "operands; a pipeline-compile abort with exception code 0x80000003 was observed on that GPU"},
}};

// The array size must equal the number of entries. A missing entry would become an empty pattern,
// which matches at position 0 of every text and would block every F64 kernel on Vulkan.
constexpr std::array<std::string_view, 16> kExtended{
    "radians(", "degrees(", "sin(",  "cos(",  "tan(",   "asin(",  "acos(", "atan(",
    "sinh(",    "cosh(",    "asinh(", "acosh(", "atanh(", "atan2(", "exp2(", "log2(",
};

constexpr std::string_view kExtendedReason =
    "the shader translator lowers this f64 call to a GLSL.std.450 extended instruction, which admits only "
    "16/32-bit operands";

bool is_word_byte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A hit counts only when no identifier byte stands before it. In "atanh(x) + tanh(x)" the pattern
// "tanh(" is found at 1 after an 'a' and passed over, then accepted at 11 after a space.
bool matches_at_word_start(std::string_view text, std::string_view pattern) {
  if (pattern.size() > text.size()) return false;
  for (std::size_t pos = 0; pos + pattern.size() <= text.size(); ++pos) {
    if (text.compare(pos, pattern.size(), pattern) != 0) continue;
    if (pos == 0 || !is_word_byte(text[pos - 1])) return true;
  }
  return false;
}

}  // namespace

std::string_view debug_name(ScalarPrecision p) { return p == ScalarPrecision::F32 ? "F32" : "F64"; }

std::string_view debug_name(WgslHazard h) {
  switch (h) {
    case WgslHazard::Exp: return "Exp";
    case WgslHazard::Log: return "Log";
    case WgslHazard::Pow: return "Pow";
    case WgslHazard::Tanh: return "Tanh";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "?";
}

std::optional<ScalarPrecision> scalar_precision(std::string_view type_name) {
  if (type_name.find("f64") != std::string_view::npos) return ScalarPrecision::F64;
  if (type_name.find("f32") != std::string_view::npos) return ScalarPrecision::F32;
  return std::nullopt;
}

std::vector<WgslHazard> find_wgsl_hazards(std::string_view op_text) {
  std::vector<WgslHazard> out;
  for (const auto& row : kHazards)
    if (matches_at_word_start(op_text, row.pattern)) out.push_back(row.hazard);
  return out;
}

bool is_precision_blocked(WGPUBackendType backend, ScalarPrecision precision) {
  return precision == ScalarPrecision::F64 && backend == WGPUBackendType_Vulkan;
}

bool is_precision_blocked(const infrastructure::WebgpuDeviceContext& ctx, ScalarPrecision precision) {
  // F32 is answered before the device pointer is read.
  if (precision == ScalarPrecision::F32) return false;
  return is_precision_blocked(ctx.device->backend, precision);
}

dravent_core::domain::AccelResult<void> check_wgsl_f64_hazards(WGPUBackendType backend, std::string_view op_text,
                                                               ScalarPrecision precision,
                                                               std::string_view canary_name) {
  using namespace dravent_core::domain;
  const auto hazards = find_wgsl_hazards(op_text);
  const bool blocked = is_precision_blocked(backend, precision);
  if (!blocked) return {};
  // The first hazard found ends the check, and hazards come in table order rather than text order:
  // "log(exp(x))" is reported as Exp.
  for (WgslHazard h : hazards) {
    for (const auto& row : kHazards) {
      if (row.hazard != h) continue;
      return fail(Unsupported{fmt::format("{}: WGSL {} at {} is blocked on this backend: {}", canary_name,
                                          debug_name(h), debug_name(precision), row.reason)});
    }
  }
  for (std::string_view pattern : kExtended) {
    if (!matches_at_word_start(op_text, pattern)) continue;
    // The message drops the pattern's last character, so "sin(" is shown as `sin`.
    return fail(Unsupported{fmt::format("{}: WGSL `{}` at {} is blocked on this backend: {}", canary_name,
                                        pattern.substr(0, pattern.size() - 1), debug_name(precision),
                                        kExtendedReason)});
  }
  return {};
}

dravent_core::domain::AccelResult<void> check_wgsl_f64_hazards(const infrastructure::WebgpuDeviceContext& ctx,
                                                               std::string_view op_text, ScalarPrecision precision,
                                                               std::string_view canary_name) {
  // The f32 path never asks the device anything.
  const WGPUBackendType backend =
      precision == ScalarPrecision::F32 ? WGPUBackendType_Undefined : ctx.device->backend;
  // The undefined backend used for F32 differs from Vulkan, so the called overload returns
  // success.
  return check_wgsl_f64_hazards(backend, op_text, precision, canary_name);
}

dravent_core::domain::AccelResult<void> canary_check_f32(const infrastructure::WebgpuDeviceContext& ctx,
                                                         std::string_view op_text, std::string_view canary_name) {
  // The literal always classifies as F32, so the check below succeeds whatever the text holds.
  auto precision = scalar_precision("f32");
  if (!precision) return {};
  return check_wgsl_f64_hazards(ctx, op_text, *precision, canary_name);
}

}  // namespace dravent_wgpu::application
