// What the module registers, in its fixed order: the classes, the module functions,
// and the member blocks each operation area contributes to the classes.
#include "dravent_python/module.hpp"
#include "dravent_python/objects.hpp"

namespace dravent_python {

namespace {

const ClassRegistration kClasses[] = {
    {"Device", device_lazy_type_object},
    {"Array", array_lazy_type_object},
    {"SparseMatrix", sparse_matrix_lazy_type_object},
};

// Module functions, in registration order. Each operation area appends its entries.
PyMethodDef kFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<const ClassRegistration> module_classes() { return kClasses; }

std::span<PyMethodDef> module_functions() { return {kFunctions, std::size(kFunctions) - 1}; }

std::span<const std::span<const PyMethodDef>> array_method_blocks() { return {}; }
std::span<const PyMethodDef> device_methods() { return {}; }
std::span<const PyMethodDef> sparse_matrix_methods() { return {}; }
std::span<const PyGetSetDef> sparse_matrix_getsets() { return {}; }
std::span<const PyType_Slot> array_number_slots() { return {}; }

}  // namespace dravent_python
