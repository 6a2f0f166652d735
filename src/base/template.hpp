#pragma once
// Kernel source templates: "{N}" holes are replaced by the N-th text. Only a brace
// followed by decimal digits and a closing brace is a hole, so the braces of WGSL and
// CUDA C pass through untouched.
#include <span>
#include <string>
#include <string_view>

namespace base {

// Stops with an "invariant: " message when a hole has no text.
std::string fill_holes(std::string_view tmpl, std::span<const std::string_view> holes);

}  // namespace base
