#pragma once
// The precision canary: refuses to build an f64 kernel whose operator text calls a
// WGSL built-in that the Vulkan shader translator lowers to a 32-bit-only
// GLSL.std.450 instruction. Every kernel of the system is f32, so it always passes
// here; the refusal path stays for f64 kernels.
#include <optional>
#include <string_view>
#include <vector>

#include "dravent_core/domain/error.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"
#include "wgpu.h"

namespace dravent_wgpu::application {

enum class ScalarPrecision { F32, F64 };
enum class WgslHazard { Exp, Log, Pow, Tanh };

std::string_view debug_name(ScalarPrecision p);  // "F32", "F64"
std::string_view debug_name(WgslHazard h);       // "Exp", "Log", "Pow", "Tanh"

// F64 when the name contains "f64" (tested first), F32 when it contains "f32".
std::optional<ScalarPrecision> scalar_precision(std::string_view type_name);

// The hazards whose pattern occurs at a word start, each once, in table order.
std::vector<WgslHazard> find_wgsl_hazards(std::string_view op_text);

// Blocked only for F64 on a Vulkan device.
bool is_precision_blocked(WGPUBackendType backend, ScalarPrecision precision);
bool is_precision_blocked(const infrastructure::WebgpuDeviceContext& ctx, ScalarPrecision precision);

// `Unsupported` "<canary>: WGSL <hazard> at F64 is blocked on this backend: <reason>"
// or "<canary>: WGSL `<call>` at F64 is blocked on this backend: <reason>".
dravent_core::domain::AccelResult<void> check_wgsl_f64_hazards(WGPUBackendType backend, std::string_view op_text,
                                                               ScalarPrecision precision,
                                                               std::string_view canary_name);
dravent_core::domain::AccelResult<void> check_wgsl_f64_hazards(const infrastructure::WebgpuDeviceContext& ctx,
                                                               std::string_view op_text, ScalarPrecision precision,
                                                               std::string_view canary_name);

// What every operation with an operator text runs before fetching its pipeline:
// classify "f32" and check the text.
dravent_core::domain::AccelResult<void> canary_check_f32(const infrastructure::WebgpuDeviceContext& ctx,
                                                         std::string_view op_text, std::string_view canary_name);

}  // namespace dravent_wgpu::application
