// The classes and module functions the exec step registers, in their fixed order.
#include "dravent_python/module.hpp"

namespace dravent_python {

std::span<const ClassRegistration> module_classes() { return {}; }

std::span<PyMethodDef> module_functions() { return {}; }

}  // namespace dravent_python
