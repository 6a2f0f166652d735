// The `Device` class: one acquired device of a backend.
#include <string>

#include <fmt/format.h>

#include "dravent_python/binding/params.hpp"
#include "dravent_python/objects_impl.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python {
namespace {

using binding::PyRef;

// Construction runs in three steps: bind the optional name, acquire the device, then wrap the
// handle in an object of the requested subtype. Nothing is allocated on the Python side until a
// handle exists.
PyObject* py_device_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  DRAVENT_PARAMS(kParams, "Device.__new__()", 0, "backend");
  PyObject* bound[1];
  if (!binding::bind_tuple_dict(kParams, args, kwargs, bound)) return nullptr;
  std::optional<std::string> name;
  // An omitted argument and an explicit None take the same path and leave `name` empty, which
  // reaches create_device_handle as a null pointer.
  if (bound[0] && bound[0] != Py_None) {
    name = binding::extract_text(bound[0], "backend");
    if (!name) return nullptr;
  }
  auto handle = create_device_handle(name ? &*name : nullptr);
  // The result holds one of three things: an accelerator error, an unsupported name or the handle.
  // Both failures are ruled out before std::get takes the handle below.
  if (auto* err = std::get_if<AcceleratorError>(&handle)) return raise_accelerator_error(*err);
  if (auto* bad = std::get_if<UnsupportedBackend>(&handle)) {
    binding::set_error(PyExc_ValueError,
                       fmt::format("unsupported backend {0}; expected 'wgpu' or 'cuda'", bad->lowered));
    return nullptr;
  }
  return create_device_object(subtype, std::move(std::get<DeviceHandle>(handle)));
}

// CPython calls this slot directly, so the body runs inside binding::guarded instead of being
// exposed itself.
PyObject* device_new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&] { return py_device_new(subtype, args, kwargs); });
}

PyObject* py_device_backend_name(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyDevice*>(self));
  // PyUnicode_FromString reads up to a NUL, so the text from backend_name has to end in one.
  return PyUnicode_FromString(backend_name(borrow->handle).data());
}

void device_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<PyDevice*>(self);
  // The handle is moved out and dropped first, while the object's memory is still valid; the
  // generic dealloc then sees a moved-from value.
  device_drop(std::move(obj->value.handle));
  detail::dealloc<DeviceValue>(self);
}

// The null setter makes the attribute read-only, and the all-null entry ends the table for
// CPython.
PyGetSetDef kDeviceGetSets[] = {
    {"backend_name", &getter_entry<py_device_backend_name>, nullptr, "Get the backend name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_device_type_object() {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Device(backend=None)\n--\n\nPython wrapper around a compute device.")},
      {Py_tp_new, reinterpret_cast<void*>(&device_new_entry)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&device_dealloc)},
      {Py_tp_getset, kDeviceGetSets},
  };
  auto methods = device_methods();
  if (!methods.empty()) {
    const std::span<const PyMethodDef> blocks[] = {methods};
    slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(detail::join_methods(blocks))});
  }
  // The zero slot ends the list, so it has to be pushed after the optional methods slot; a slot
  // behind it would be ignored.
  slots.push_back({0, nullptr});
  return detail::build_type("builtins.Device", sizeof(PyDevice), Py_TPFLAGS_DEFAULT, std::move(slots));
}

}  // namespace

PyTypeObject* device_lazy_type_object() {
  static PyTypeObject* type = nullptr;  // created under the interpreter lock
  // A null result is not kept as final: the next call tries to create the type again.
  if (!type) type = create_device_type_object();
  return type;
}

PyObject* create_device_object(PyTypeObject* subtype, DeviceHandle&& handle) {
  // Ownership is taken at once, so the handle is this function's to dispose of on both paths.
  DeviceHandle h = std::move(handle);
  PyObject* o = subtype->tp_alloc(subtype, 0);
  if (!o) {
    device_drop(std::move(h));
    return nullptr;
  }
  auto* obj = reinterpret_cast<PyDevice*>(o);
  // tp_alloc returns raw zeroed memory and runs no C++ constructor, so both members are
  // constructed in place before the object is handed out.
  new (&obj->borrows) std::atomic<std::uint64_t>(0);
  new (&obj->value) DeviceValue{std::move(h)};
  return o;
}

}  // namespace dravent_python
