// What the module registers, in its fixed order: the classes, the module functions,
// and the member blocks each operation area contributes to the classes.
#include <string_view>
#include <vector>

#include "dravent_python/blocks.hpp"
#include "dravent_python/module.hpp"
#include "dravent_python/objects.hpp"

namespace dravent_python {

namespace {

const ClassRegistration kClasses[] = {
    {"Device", device_lazy_type_object},
    {"Array", array_lazy_type_object},
    {"SparseMatrix", sparse_matrix_lazy_type_object},
};

// The module functions in registration order (and so the order of `__all__`).
constexpr std::string_view kFunctionOrder[] = {
    "add", "sub", "mul", "div", "pow", "exp", "log", "sin", "cos", "sqrt", "abs", "neg", "sum", "min",
    "max", "mean", "matmul", "dot", "trace", "norm_l1", "norm_l2", "norm_max", "cholesky", "lu",
    "hessenberg", "full_piv_lu", "bidiagonalize", "qr", "col_piv_qr", "svd", "symmetric_eigen",
    "singular_values", "schur", "bunch_kaufman", "matexp", "pinv", "eigenvalues", "spmv", "spmv_many",
    "spmm", "uniform_with_seed", "normal_with_seed",
};

// Each operation area's block of module functions.
const std::span<const PyMethodDef> kFunctionBlocks[] = {
    random_functions(),
    sparse_functions(),
    elementwise_functions(),
    reduction_functions(),
    product_functions(),
    triangular_functions(),
    pivoted_functions(),
    spectral_functions(),
    condensed_functions(),
    pinv_matexp_functions(),
};

// Each operation area's block of Array methods.
const std::span<const PyMethodDef> kArrayBlocks[] = {
    unary_array_methods(), reduction_array_methods(), axis_array_methods(), product_array_methods(),
    matrix_array_methods(), pinv_matexp_array_methods(),
};

}  // namespace

std::span<const ClassRegistration> module_classes() { return kClasses; }

std::span<PyMethodDef> module_functions() {
  // Built once, under the interpreter lock; the records live for the process since
  // the function objects point at them.
  static std::vector<PyMethodDef>* ordered = [] {
    auto* v = new std::vector<PyMethodDef>();
    for (std::string_view name : kFunctionOrder)
      for (auto block : kFunctionBlocks)
        for (const auto& def : block)
          if (def.ml_name == name) v->push_back(def);
    return v;
  }();
  return *ordered;
}

std::span<const std::span<const PyMethodDef>> array_method_blocks() { return kArrayBlocks; }
std::span<const PyMethodDef> device_methods() { return {}; }
std::span<const PyType_Slot> array_number_slots() { return elementwise_number_slots(); }

}  // namespace dravent_python
