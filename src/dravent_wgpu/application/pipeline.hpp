#pragma once
// The per-device pipeline cache: kernel identities, keys, the "{N}" template
// formatter and the two kinds of getter. Infallible getters compile inside the key's
// once-cell (concurrent first callers wait for the one compilation) and stop the
// operation on a compilation error; fallible builders compile outside the cell
// under an error capture, and the first store wins.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"
#include "dravent_wgpu/infrastructure/pipeline_key.hpp"

namespace dravent_wgpu::application {

using infrastructure::AccelResult;
using infrastructure::Identity128;
using infrastructure::kernel_identity;
using infrastructure::kF32ElementId;
using infrastructure::PipelineCache;
using infrastructure::PipelineKey;
using infrastructure::SharedPipeline;
using infrastructure::WebgpuDeviceContext;

// One-dimensional kernels are formatted and keyed with this workgroup size; the
// 16 × 16 matrix kernels with their tile edge.
inline constexpr std::uint32_t kWorkgroupSize = 256;
inline constexpr std::uint32_t kTileEdge = 16;

// Loop iterations one invocation may run, all its loops together. Some drivers end an
// invocation after a fixed budget (lavapipe: 65,535) and keep what it has written, so
// every kernel splits user-sized work across invocations, workgroups or passes to
// stay within this bound, whatever the input size.
inline constexpr std::uint64_t kInvocationTripBound = 16384;

// Kernel parameters. lavapipe (Mesa 22) specialises a shader whose branch or loop
// condition depends on uniform values alone: at each dispatch it folds the values bound
// into the shader and compiles it anew, never freeing the copy (a few hundred KB and an
// executable mapping per dispatch), unless folding the first dispatch's values changed
// little of it. Which kernels and shapes that struck depended on those values. So no
// condition sees a parameter as read from its uniform binding: a kernel's main takes its
// parameter blocks first with an opaque zero ORed into every word,
// u32(arrayLength(&buffer) == 0u) over one of its storage bindings, which is 0 (a binding
// holds at least one element) but which no compiler can fold. Helper functions that read
// a binding themselves use it in index arithmetic and selects only.

// The safety net of every dispatch whose per-invocation trip count the host knows:
// `Dispatch` "<kernel> would run <trips> loop iterations in one invocation, over the
// bound of 16384".
AccelResult<void> check_invocation_trips(std::string_view kernel, std::uint64_t trips);

constexpr PipelineKey f32_key(Identity128 kernel_id, std::uint32_t parameter) {
  return PipelineKey{kernel_id, kF32ElementId, parameter};
}

// One identity per kernel variant. Getters named together share one identity.
namespace kernel_ids {
inline constexpr Identity128 kUnaryLog = kernel_identity("dravent-unary:log(x)");
inline constexpr Identity128 kUnaryAbs = kernel_identity("dravent-unary:abs(x)");
inline constexpr Identity128 kUnaryCos = kernel_identity("dravent-unary:cos(x)");
inline constexpr Identity128 kUnaryExp = kernel_identity("dravent-unary:exp(x)");
inline constexpr Identity128 kUnaryNeg = kernel_identity("dravent-unary:-x");
inline constexpr Identity128 kUnarySin = kernel_identity("dravent-unary:sin(x)");
inline constexpr Identity128 kUnarySqrt = kernel_identity("dravent-unary:sqrt(x)");  // also the L2 square root
inline constexpr Identity128 kUnaryRecip = kernel_identity("dravent-unary:1.0 / x");
inline constexpr Identity128 kBinaryAdd = kernel_identity("dravent-elementwise:lhs + rhs");
inline constexpr Identity128 kBinarySub = kernel_identity("dravent-elementwise:lhs - rhs");
inline constexpr Identity128 kBinaryMul = kernel_identity("dravent-elementwise:lhs * rhs");
inline constexpr Identity128 kBinaryDiv = kernel_identity("dravent-elementwise:lhs / rhs");
inline constexpr Identity128 kBinaryPow = kernel_identity("dravent-elementwise:pow(lhs, rhs)");
inline constexpr Identity128 kScalarAdd = kernel_identity("dravent-scalar:lhs + rhs");
inline constexpr Identity128 kScalarSub = kernel_identity("dravent-scalar:lhs - rhs");
inline constexpr Identity128 kScalarMul = kernel_identity("dravent-scalar:lhs * rhs");
inline constexpr Identity128 kScalarDiv = kernel_identity("dravent-scalar:lhs / rhs");
inline constexpr Identity128 kScalarPow = kernel_identity("dravent-scalar:pow(lhs, rhs)");
// The scalar on the left: s / a and s ** a.
inline constexpr Identity128 kScalarLeftDiv = kernel_identity("dravent-scalar-left:lhs / rhs");
inline constexpr Identity128 kScalarLeftPow = kernel_identity("dravent-scalar-left:pow(lhs, rhs)");
inline constexpr Identity128 kStridedUnary = kernel_identity("dravent-strided-unary:x");
inline constexpr Identity128 kSumAxisParallel = kernel_identity("dravent-axis-reduction-parallel:sum");
inline constexpr Identity128 kMinAxisParallel = kernel_identity("dravent-axis-reduction-parallel:min");
inline constexpr Identity128 kMaxAxisParallel = kernel_identity("dravent-axis-reduction-parallel:max");
inline constexpr Identity128 kSumAxisPacked = kernel_identity("dravent-axis-reduction-packed:sum");
inline constexpr Identity128 kMinAxisPacked = kernel_identity("dravent-axis-reduction-packed:min");
inline constexpr Identity128 kMaxAxisPacked = kernel_identity("dravent-axis-reduction-packed:max");
inline constexpr Identity128 kSumAxis0Columns = kernel_identity("dravent-axis-reduction-axis0-columns:sum");
inline constexpr Identity128 kMinAxis0Columns = kernel_identity("dravent-axis-reduction-axis0-columns:min");
inline constexpr Identity128 kMaxAxis0Columns = kernel_identity("dravent-axis-reduction-axis0-columns:max");
inline constexpr Identity128 kMeanAxisParallel = kernel_identity("dravent-mean-axis-parallel");
inline constexpr Identity128 kMeanAxisPacked = kernel_identity("dravent-mean-axis-packed");
inline constexpr Identity128 kMeanAxis0Columns = kernel_identity("dravent-mean-axis0-columns");
inline constexpr Identity128 kSumReduction = kernel_identity("dravent-reduction:sum");
inline constexpr Identity128 kMinReduction = kernel_identity("dravent-reduction:min");
inline constexpr Identity128 kMaxReduction = kernel_identity("dravent-reduction:max");
inline constexpr Identity128 kSumReductionFinal = kernel_identity("dravent-reduction-final:sum");
inline constexpr Identity128 kMinReductionFinal = kernel_identity("dravent-reduction-final:min");
inline constexpr Identity128 kMaxReductionFinal = kernel_identity("dravent-reduction-final:max");
inline constexpr Identity128 kDotMapReduction = kernel_identity("dravent-map-reduction:lhs * rhs");  // dot and L2
inline constexpr Identity128 kTraceMapReduction = kernel_identity("dravent-map-reduction:lhs");
inline constexpr Identity128 kL1MapReduction = kernel_identity("dravent-map-reduction:abs(lhs)+");  // 1-D and 2-D
inline constexpr Identity128 kMaxAbsMapReduction = kernel_identity("dravent-map-reduction:abs(lhs)max");  // 1-D, 2-D
inline constexpr Identity128 kAxisScanLanes = kernel_identity("dravent-axis-scan-lanes");
inline constexpr Identity128 kAxisScanRunTotals = kernel_identity("dravent-axis-scan-run-totals");
inline constexpr Identity128 kAxisScanRunPrefix = kernel_identity("dravent-axis-scan-run-prefix");
inline constexpr Identity128 kAxisScanRunWrite = kernel_identity("dravent-axis-scan-run-write");
inline constexpr Identity128 kMatmul = kernel_identity("dravent-matmul");  // plain and batched
inline constexpr Identity128 kMatmulBlocks = kernel_identity("dravent-matmul-blocks");
inline constexpr Identity128 kMatmulCombine = kernel_identity("dravent-matmul-combine");
inline constexpr Identity128 kKron = kernel_identity("dravent-kron");
inline constexpr Identity128 kMatrixIdentity = kernel_identity("dravent-matrix-identity");
inline constexpr Identity128 kSpmm = kernel_identity("dravent-spmm");
inline constexpr Identity128 kSpmmDenseRhs = kernel_identity("dravent-spmm-dense-rhs");
inline constexpr Identity128 kSpmv = kernel_identity("dravent-spmv");
inline constexpr Identity128 kSparseCombine = kernel_identity("dravent-sparse-combine");
}  // namespace kernel_ids

// The closed set of binary element-wise operators: the operator text spliced into
// the kernel always comes from here, together with its own identity.
enum class BinaryOperator : std::uint8_t { Add, Sub, Mul, Div, Pow };
std::string_view binary_operator_text(BinaryOperator op);  // "lhs + rhs", ..., "pow(lhs, rhs)"
Identity128 binary_operator_kernel_id(BinaryOperator op);

// Replaces every "{N}" (N decimal) with args[N]; every other brace is left alone, so
// WGSL bodies need no escaping. A hole beyond the arguments is an internal error.
std::string format_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

// The compile step: shader module and compute pipeline (automatic layout, entry
// "main") labelled `label`, the module released afterwards. Errors wgpu-native
// reports stay in the caller's capture.
SharedPipeline compile_compute_pipeline(const WebgpuDeviceContext& ctx, std::string_view label,
                                        std::string_view wgsl);
// Infallible form: a compilation error stops the operation.
SharedPipeline compile_pipeline_or_stop(const WebgpuDeviceContext& ctx, std::string_view label,
                                        std::string_view wgsl);
// Fallible form: `Dispatch` "<label> compilation failed: <text>".
AccelResult<SharedPipeline> compile_pipeline_checked(const WebgpuDeviceContext& ctx, std::string_view label,
                                                     std::string_view wgsl);

namespace detail {
using CellRef = std::shared_ptr<quelt_sync::SharedOnceCell<SharedPipeline>>;
// Stops with "invariant: pipeline cache is not poisoned: SegmentPoisoned { segment: N }".
CellRef cell_or_stop(const WebgpuDeviceContext& ctx, const PipelineKey& key);
// `Dispatch` "pipeline cache rejected <label>: SegmentPoisoned { segment: N }".
AccelResult<CellRef> cell_or_error(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label);
[[noreturn]] void stop_empty_cell();
}  // namespace detail

// Infallible getter. `format_wgsl()` returns the WGSL text; it runs only on the
// first request for the key on this device.
template <typename Format>
SharedPipeline get_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label,
                            Format&& format_wgsl) {
  auto cell = detail::cell_or_stop(ctx, key);
  if (const SharedPipeline* p = cell->get()) return *p;
  return cell->get_or_init([&] { return compile_pipeline_or_stop(ctx, label, format_wgsl()); });
}

// Fallible builder.
template <typename Format>
AccelResult<SharedPipeline> build_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key,
                                           std::string_view label, Format&& format_wgsl) {
  auto cell = detail::cell_or_error(ctx, key, label);
  if (!cell) return std::unexpected(std::move(cell.error()));
  if (const SharedPipeline* p = (*cell)->get()) return *p;
  auto compiled = compile_pipeline_checked(ctx, label, format_wgsl());
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  (*cell)->set(std::move(*compiled));  // a concurrent builder's earlier store wins
  const SharedPipeline* stored = (*cell)->get();
  if (stored == nullptr) detail::stop_empty_cell();
  return *stored;
}

}  // namespace dravent_wgpu::application
