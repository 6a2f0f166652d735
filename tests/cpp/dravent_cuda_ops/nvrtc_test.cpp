// Every kernel template, filled as the operations fill it, compiles with the real
// NVRTC into PTX the stand-in can run: one entry of the plain name, no calls (the math
// library is inlined), no warp or atomic instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "dravent_cuda/application/axis_reduction.hpp"
#include "dravent_cuda/application/elementwise.hpp"
#include "dravent_cuda/application/linalg/kron.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "dravent_cuda/application/linalg/matpow.hpp"
#include "dravent_cuda/application/linalg/matrix_properties.hpp"
#include "dravent_cuda/application/linalg/norms.hpp"
#include "dravent_cuda/application/linalg/split_product.hpp"
#include "dravent_cuda/application/reduction.hpp"
#include "dravent_cuda/application/scan.hpp"
#include "dravent_cuda/application/sparse.hpp"
#include "dravent_cuda/application/strided.hpp"
#include "dravent_cuda/infrastructure/compiler.hpp"
#include "dravent_cuda/infrastructure/kernel_cache.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;
using namespace dravent_cuda::application::linalg;


// One template with the texts for its holes, given in the order the template expects them. The
// name is the entry point to look for in the PTX and is not itself substituted. The members are
// views, so the texts they refer to must outlive the Fill.
struct Fill {
  std::string_view name;
  std::string_view tmpl;
  std::vector<std::string_view> holes;
};

// Builds 47 fills over 21 distinct entry names. A new kernel template needs a fill here and a
// higher count in the test below, which compares the number of distinct names.
std::vector<Fill> every_fill() {
  std::vector<Fill> fills;
  for (std::string_view op : {"log(x)", "abs(x)", "cos(x)", "exp(x)", "-x", "sin(x)", "sqrt(x)", "1.0 / x"})
    fills.push_back({"unary_kernel", kUnaryKernelTemplate, {"float", op}});
  for (std::string_view op : {kAddOperator.text, kSubOperator.text, kMulOperator.text, kDivOperator.text,
                              kPowOperator.text}) {
    fills.push_back({"scalar_kernel", kScalarKernelTemplate, {"float", op}});
    fills.push_back({"binary_kernel", kBinaryKernelTemplate, {"float", op}});
  }
  for (std::string_view op : {kDivOperator.text, kPowOperator.text})
    fills.push_back({"scalar_left_kernel", kScalarLeftKernelTemplate, {"float", op}});
  fills.push_back({"unary_strided_kernel", kUnaryStridedKernelTemplate,
                   {kStridedMetaDeclaration, "float", kStridedOffsetWalk, "x"}});
  fills.push_back({"matrix_identity_kernel", kMatrixIdentityKernelTemplate, {"float"}});
  // Identity and combine expression come from the same operator record, so a fold cannot start
  // from the identity of another operation.
  for (ReduceOp op : {ReduceOp::Max, ReduceOp::Min, ReduceOp::Sum}) {
    const ReduceOperator& o = reduce_operator(op);
    fills.push_back({"reduction_kernel", kReductionKernelTemplate, {"", "float", "256", o.identity, o.combine}});
    // The entry name is itself a hole of this template, which lets the mean below reuse it under
    // another name. The last hole is the expression applied to the finished fold: acc leaves it as
    // it is, while the mean divides it by count.
    fills.push_back({"axis_reduction_kernel", kAxisReductionKernelTemplate,
                     {"", "float", "axis_reduction_kernel", o.identity, o.combine, "acc"}});
  }
  fills.push_back({"mean_axis_kernel", kAxisReductionKernelTemplate,
                   {"", "float", "mean_axis_kernel", "0.0f", "lhs + rhs", "acc / (float)count"}});
  // The four map fills differ in the expression applied to the operands before the fold: the plain
  // value, its magnitude and the product are summed, and the last one takes the maximum of
  // magnitudes.
  fills.push_back({"map_reduction_kernel", kMapReductionKernelTemplate, {"float", "0.0f", "lhs", "256", "lhs + rhs"}});
  fills.push_back(
      {"map_reduction_kernel", kMapReductionKernelTemplate, {"float", "0.0f", "abs(lhs)", "256", "lhs + rhs"}});
  fills.push_back(
      {"map_reduction_kernel", kMapReductionKernelTemplate, {"float", "0.0f", "lhs * rhs", "256", "lhs + rhs"}});
  fills.push_back(
      {"map_reduction_kernel", kMapReductionKernelTemplate,
       {"float", reduce_operator(ReduceOp::Max).identity, "abs(lhs)", "256", reduce_operator(ReduceOp::Max).combine}});
  fills.push_back({"scan_kernel", kScanKernelTemplate, {"", "float", "scan_kernel", "256", "0.0f", "lhs + rhs"}});
  fills.push_back({"matmul_kernel", kMatmulKernelTemplate, {kSeparateProductStep, "float", kMatmulFoldSums}});
  fills.push_back(
      {"batched_matmul_kernel", kBatchedMatmulKernelTemplate, {kSeparateProductStep, "float", kMatmulFoldSums}});
  // The three split kernels live in one template with a single hole, so for a given step the three
  // sources are identical and only the entry name searched for changes.
  for (std::string_view step : {kSeparateProductStep, kFusedProductStep}) {
    fills.push_back({"product_partials_kernel", kSplitKernelsTemplate, {step}});
    fills.push_back({"product_tile_partials_kernel", kSplitKernelsTemplate, {step}});
    fills.push_back({"product_combine_kernel", kSplitKernelsTemplate, {step}});
  }
  fills.push_back({"kron_kernel", kKronKernelTemplate, {"", "float"}});
  fills.push_back({"matrix_properties_kernel", kMatrixPropertiesKernelTemplate, {"float"}});
  // Static, because the fills keep views of this string after the function has returned; a local
  // string would leave them dangling.
  static const std::string blocked_sum = sparse_blocked_sum_source("float");
  fills.push_back({"spmm_kernel", kSpmmKernelTemplate, {"float", "8192", blocked_sum}});
  fills.push_back({"spmv_kernel", kSpmvKernelTemplate, {"float", "8192", blocked_sum}});
  fills.push_back({"sparse_combine_kernel", kSparseCombineKernelTemplate, {"float", "8192", blocked_sum}});
  return fills;
}

// Fills the template and compiles it, printing the source on failure. The failure is non-fatal and
// yields an empty string, on which a search for a forbidden instruction finds nothing, so the
// expectation in here is what reports a failed compilation.
std::string compile(const Fill& fill) {
  const std::string source = dravent_cuda::infrastructure::fill_template(fill.tmpl, fill.holes);
  auto ptx = dravent_cuda::infrastructure::compile_cuda_source_for_architecture(source, 80);
  EXPECT_TRUE(ptx.has_value()) << fill.name << ": " << (ptx ? "" : ptx.error()) << "\nsource:\n" << source;
  return ptx ? *ptx : std::string{};
}

TEST(KernelTemplates, EveryTemplateCompilesToPlainEntryWithoutCalls) {
  // Without the NVRTC library there is nothing to compile with, so the test is skipped and not
  // failed.
  if (dravent_cuda::infrastructure::nvrtc_api() == nullptr) GTEST_SKIP() << "NVRTC not found (set CUDA_PATH)";
  const std::vector<Fill> fills = every_fill();
  std::vector<std::string_view> names;
  for (const Fill& fill : fills) {
    SCOPED_TRACE(fill.name);
    const std::string ptx = compile(fill);
    // The space before the name and the parenthesis after it demand the exact, unmangled name:
    // matmul_kernel does not match batched_matmul_kernel, and a C++-mangled entry would not match
    // either.
    EXPECT_NE(ptx.find(".entry " + std::string(fill.name) + "("), std::string::npos) << ptx;
    // The leading tab ties the match to the start of an instruction, so the same letters inside a
    // register or symbol name do not count.
    for (std::string_view op : {"\tcall", "\tshfl.", "\tvote.", "\tatom.", "\tred."})
      EXPECT_EQ(ptx.find(op), std::string::npos) << "unexpected " << op << " in\n" << ptx;
    // Several fills share a name, for instance eight for unary_kernel, so names are collected once
    // each before they are counted.
    if (std::find(names.begin(), names.end(), fill.name) == names.end()) names.push_back(fill.name);
  }
  EXPECT_EQ(names.size(), 21u) << "every kernel family is covered";
}

// The products round each term before adding it, as the WebGPU kernels do; the
// factorisation updates' split keeps their fused multiply-add.
TEST(KernelTemplates, ProductTermsAreFusedOnlyWhereAsked) {
  if (dravent_cuda::infrastructure::nvrtc_api() == nullptr) GTEST_SKIP() << "NVRTC not found (set CUDA_PATH)";
  // The search covers the whole PTX module and not just the named entry, so a fused instruction in
  // a neighbouring kernel of the split template would fail too.
  for (const Fill& fill : {Fill{"matmul_kernel", kMatmulKernelTemplate, {kSeparateProductStep, "float", kMatmulFoldSums}},
                           Fill{"batched_matmul_kernel", kBatchedMatmulKernelTemplate,
                                {kSeparateProductStep, "float", kMatmulFoldSums}},
                           Fill{"product_partials_kernel", kSplitKernelsTemplate, {kSeparateProductStep}},
                           Fill{"product_tile_partials_kernel", kSplitKernelsTemplate, {kSeparateProductStep}}}) {
    SCOPED_TRACE(fill.name);
    const std::string ptx = compile(fill);
    // PTX has two spellings for a single-precision multiply-add, fma and mad, so both must be
    // absent.
    EXPECT_EQ(ptx.find("fma.rn.f32"), std::string::npos) << ptx;
    EXPECT_EQ(ptx.find("mad.f32"), std::string::npos) << ptx;
  }
  // The opposite case shows that the searched text really appears when fusing is requested;
  // without it the checks above could pass on a misspelt instruction.
  EXPECT_NE(compile({"product_partials_kernel", kSplitKernelsTemplate, {kFusedProductStep}}).find("fma.rn.f32"),
            std::string::npos);
}

// abs, norm_l1 and norm_max rely on abs resolving to the float overload.
TEST(KernelTemplates, AbsOfFloatStaysFloat) {
  if (dravent_cuda::infrastructure::nvrtc_api() == nullptr) GTEST_SKIP() << "NVRTC not found (set CUDA_PATH)";
  const std::string ptx = compile({"unary_kernel", kUnaryKernelTemplate, {"float", "abs(x)"}});
  EXPECT_NE(ptx.find("abs.f32"), std::string::npos) << ptx;
  // cvt.rzi converts to an integer by rounding toward zero. If abs resolved to the integer
  // overload, -0.5 would become 0 before its magnitude was taken, so both the conversion and the
  // integer abs are ruled out.
  EXPECT_EQ(ptx.find("cvt.rzi"), std::string::npos) << ptx;
  EXPECT_EQ(ptx.find("abs.s32"), std::string::npos) << ptx;
}

}  // namespace
}  // namespace cuda_ops_test
