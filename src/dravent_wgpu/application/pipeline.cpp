/*
 * Compiles WGSL text into compute pipelines and looks up the cache cells that hold them. Both
 * checking forms open an ErrorCapture around compile_compute_pipeline; one stops on an error, the
 * other returns it. The getter templates in the header pair cell_or_stop with the stopping form
 * and cell_or_error with the returning one.
 */
#include "dravent_wgpu/application/pipeline.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/template.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"

namespace dravent_wgpu::application {

using namespace dravent_core::domain;
using infrastructure::ErrorCapture;
using infrastructure::label_view;
using infrastructure::OwnedShaderModule;
using infrastructure::PipelineObject;
using infrastructure::to_view;

// Must stay in step with binary_operator_kernel_id: the text goes into the kernel and the identity
// into its cache key, so a mismatched pair would cache one operator's pipeline under another's
// key.
std::string_view binary_operator_text(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add: return "lhs + rhs";
    case BinaryOperator::Sub: return "lhs - rhs";
    case BinaryOperator::Mul: return "lhs * rhs";
    case BinaryOperator::Div: return "lhs / rhs";
    case BinaryOperator::Pow: return "pow(lhs, rhs)";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  base::stop("invariant: binary operator is one of the five");
}

Identity128 binary_operator_kernel_id(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add: return kernel_ids::kBinaryAdd;
    case BinaryOperator::Sub: return kernel_ids::kBinarySub;
    case BinaryOperator::Mul: return kernel_ids::kBinaryMul;
    case BinaryOperator::Div: return kernel_ids::kBinaryDiv;
    case BinaryOperator::Pow: return kernel_ids::kBinaryPow;
  }
  base::stop("invariant: binary operator is one of the five");
}

// The span views the caller's list without copying it, which works because the list lives until
// the call returns.
std::string format_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return base::fill_holes(tmpl, std::span<const std::string_view>(args.begin(), args.size()));
}

// Reports no failure itself. WebgPU creation calls hand back an object even when validation fails,
// so the caller needs a capture open beforehand and must examine it before using the result.
SharedPipeline compile_compute_pipeline(const WebgpuDeviceContext& ctx, std::string_view label,
                                        std::string_view wgsl) {
  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = to_view(wgsl);
  WGPUShaderModuleDescriptor smd = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  // The descriptor only points at source, so both must stay alive until the module is created.
  smd.nextInChain = &source.chain;
  smd.label = label_view(label);
  OwnedShaderModule module(wgpuDeviceCreateShaderModule(ctx.device->raw, &smd));

  WGPUComputePipelineDescriptor cpd = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  cpd.label = label_view(label);
  // A derived layout holds just the bindings that main statically uses, so a bind group must
  // supply exactly those.
  cpd.layout = nullptr;  // derived from the shader
  cpd.compute.module = module.get();
  cpd.compute.entryPoint = to_view("main");
  cpd.compute.constantCount = 0;
  return std::make_shared<const PipelineObject>(wgpuDeviceCreateComputePipeline(ctx.device->raw, &cpd));
}

SharedPipeline compile_pipeline_or_stop(const WebgpuDeviceContext& ctx, std::string_view label,
                                        std::string_view wgsl) {
  ErrorCapture capture;
  auto pipeline = compile_compute_pipeline(ctx, label, wgsl);
  // The templates and their texts are fixed: an error here means the device lacks
  // a capability the kernels assume.
  infrastructure::stop_on_errors(capture, label);
  return pipeline;
}

AccelResult<SharedPipeline> compile_pipeline_checked(const WebgpuDeviceContext& ctx, std::string_view label,
                                                     std::string_view wgsl) {
  ErrorCapture capture;
  auto pipeline = compile_compute_pipeline(ctx, label, wgsl);
  // Only the first captured error reaches the message. On failure build_pipeline returns before
  // storing anything, so the cell stays empty and a later request compiles again.
  auto errors = capture.take();
  if (!errors.empty())
    return fail(Dispatch{fmt::format("{} compilation failed: {}", label, infrastructure::first_error_text(errors))});
  return pipeline;
}

AccelResult<void> check_invocation_trips(std::string_view kernel, std::uint64_t trips) {
  // The bound is inclusive: 16,384 trips pass, 16,385 fail.
  if (trips <= kInvocationTripBound) return {};
  return fail(Dispatch{fmt::format("{} would run {} loop iterations in one invocation, over the bound of {}", kernel,
                                   trips, kInvocationTripBound)});
}

namespace detail {

// The cell may still be empty; get_pipeline fills it.
CellRef cell_or_stop(const WebgpuDeviceContext& ctx, const PipelineKey& key) {
  auto cell = quelt_sync::concurrent_hash_map_get_or_insert(*ctx.pipeline_cache, key);
  if (!cell) base::stop_with("invariant: pipeline cache is not poisoned", cell.error());
  return std::move(*cell);
}

AccelResult<CellRef> cell_or_error(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  auto cell = quelt_sync::concurrent_hash_map_get_or_insert(*ctx.pipeline_cache, key);
  if (!cell)
    return fail(Dispatch{fmt::format("pipeline cache rejected {}: {}", label, quelt_sync::debug_string(cell.error()))});
  return std::move(*cell);
}

// Called by build_pipeline when a cell reads back null right after a store, so it must not return:
// the caller dereferences the pointer next.
void stop_empty_cell() {
  base::stop("invariant: a successful or raced initialisation of a pipeline cell stores a pipeline");
}

}  // namespace detail

}  // namespace dravent_wgpu::application
