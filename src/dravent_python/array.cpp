// The `Array` class: construction from the host, conversions back, shape and reshape.
#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_python/binding/params.hpp"
#include "dravent_python/dispatch.hpp"
#include "dravent_python/numpy_api.hpp"
#include "dravent_python/objects_impl.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/layout.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python {
namespace {

namespace wgi = dravent_wgpu::infrastructure;
namespace cui = dravent_cuda::infrastructure;

// Uploads run with the interpreter lock released; only the device is involved.
DispatchResult dispatch_upload_new(DeviceHandle&& handle, std::vector<float>&& host) {
  // Moving both into locals of the lambda ends their lives inside it, so the handle and the host
  // copy are dropped before the lock is taken back.
  return without_gil([&] {
    DeviceHandle h = std::move(handle);
    std::vector<float> data = std::move(host);
    return upload_on_backend(h, data);
  });
}

// The elements are borrowed, not copied: the caller has to keep their owner referenced until this
// returns, as py_array_from_numpy does.
DispatchResult dispatch_upload_from_numpy(DeviceHandle&& handle, std::span<const float> host) {
  return without_gil([&] {
    DeviceHandle h = std::move(handle);
    return upload_on_backend(h, host);
  });
}

// An array from the host that the device's largest buffer cannot hold is refused
// before the device is asked, in words that say so and give the limit.
AccelResult<void> check_new_array_fits(const DeviceHandle& device, std::uint64_t n) {
  // New arrays have one dimension, so the shape shown in a refusal has the single extent n.
  const std::uint64_t shape[] = {n};
  return check_new_buffer_fits(device, fmt::format("array shape {0}", base::format_list(shape)), n);
}

// Common end of the three constructors. A failed result becomes a Python error; a good one becomes
// an array of shape {n} with its own clone of the device handle.
PyObject* wrap_new_array(const DeviceHandle& device, std::uint64_t n, DispatchResult&& result) {
  if (!result) return dispatch_error_to_python(result.error());
  return create_array_object(ArrayValue{clone_handle(device), {n}, std::move(*result)});
}

// The checks run in a fixed order: binding, data, device type, owner, size limit. With both
// arguments bad, the error is therefore about data, and the whole sequence has been converted
// before the device is looked at.
PyObject* py_array_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  DRAVENT_PARAMS(kParams, "Array.__new__()", 2, "data", "device");
  PyObject* bound[2];
  if (!binding::bind_tuple_dict(kParams, args, kwargs, bound)) return nullptr;
  auto data = binding::extract_f32_seq(bound[0], "data");
  if (!data) return nullptr;
  PyDevice* dev = extract_device_ref(bound[1], "device");
  if (!dev) return nullptr;
  SharedBorrow device(dev);
  // A true result has to come with a Python error already set, since the null return carries no
  // message of its own.
  if (refuse_outside_owner(device->handle)) return nullptr;
  // Read before the vector is moved into the upload. Written as data->size() in the final call, it
  // could be evaluated after the move and give 0.
  const std::uint64_t n = data->size();
  if (auto fits = check_new_array_fits(device->handle, n); !fits) return dispatch_error_to_python(fits.error());
  return wrap_new_array(device->handle, n, dispatch_upload_new(clone_handle(device->handle), std::move(*data)));
}

PyObject* array_new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return binding::guarded([&] { return py_array_new(subtype, args, kwargs); });
}

PyObject* py_array_zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "Array.zeros()", 2, "len", "device");
  PyObject* bound[2];
  if (!binding::bind_fastcall(kParams, args, nargs, kwnames, bound)) return nullptr;
  auto n = binding::extract_u64(bound[0], {"len", "len must be a non-negative integer, got "});
  if (!n) return nullptr;
  PyDevice* dev = extract_device_ref(bound[1], "device");
  if (!dev) return nullptr;
  SharedBorrow device(dev);
  if (refuse_outside_owner(device->handle)) return nullptr;
  // Here the length is just a number with no host data behind it, so a huge request costs the
  // caller nothing; this check answers it before an allocation is tried.
  if (auto fits = check_new_array_fits(device->handle, *n); !fits) return dispatch_error_to_python(fits.error());
  // Allocation only, with the lock held: no dispatcher is involved.
  return wrap_new_array(device->handle, *n, zeros_on_backend(device->handle, *n));
}

PyObject* py_array_from_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "Array.from_numpy()", 2, "arr", "device");
  PyObject* bound[2];
  if (!binding::bind_fastcall(kParams, args, nargs, kwnames, bound)) return nullptr;
  NumpyF32View view{};
  if (!numpy_f32_vector(bound[0], view)) {
    binding::set_downcast_error(bound[0], "ndarray");
    binding::add_argument_note("arr");
    return nullptr;
  }
  binding::PyRef keep = binding::PyRef::borrow(bound[0]);  // referenced for the whole upload
  PyDevice* dev = extract_device_ref(bound[1], "device");
  if (!dev) return nullptr;
  SharedBorrow device(dev);
  if (refuse_outside_owner(device->handle)) return nullptr;
  std::span<const float> elements;
  // An empty array is accepted whatever its layout flag says: elements stays an empty span and
  // view.data is not used.
  if (view.len > 0) {
    // The span reads neighbouring floats. For a[::2] over 8 elements it would upload elements 0,
    // 1, 2, 3 in place of 0, 2, 4, 6, so such views are refused, not silently packed.
    if (!view.contiguous_aligned) {
      PyErr_SetString(PyExc_ValueError, "The given array is not contiguous or is misaligned.");
      return nullptr;
    }
    elements = {view.data, static_cast<std::size_t>(view.len)};
  }
  if (auto fits = check_new_array_fits(device->handle, elements.size()); !fits)
    return dispatch_error_to_python(fits.error());
  return wrap_new_array(device->handle, elements.size(),
                        dispatch_upload_from_numpy(clone_handle(device->handle), elements));
}

// Changes only the shape: no upload, download or kernel is started, and the element order stays as
// it is.
PyObject* py_array_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "Array.reshape()", 1, "shape");
  PyObject* bound[1];
  if (!binding::bind_fastcall(kParams, args, nargs, kwnames, bound)) return nullptr;
  SharedBorrow array(reinterpret_cast<PyArray*>(self));
  auto shape = binding::extract_u64_seq(bound[0], binding::kShapeLengths);
  if (!shape) return nullptr;
  // Counted from the storage and not from the current shape, so earlier reshapes have no
  // influence.
  const std::uint64_t count = storage_len(array->storage);
  auto product = nusk::checked_shape_product(*shape);  // 1 for the empty shape
  // With 6 elements, {2, 3} gives 6 and passes, while {4, 2} gives 8 and is refused. The product
  // is checked because {2^32, 2^32} would wrap to 0 in u64 and match an empty array. The empty
  // shape fits a one-element array only.
  if (!product || *product != count) {
    binding::set_error(PyExc_ValueError, fmt::format("cannot reshape array of size {0} into shape {1}", count,
                                                     base::format_list(std::span<const std::uint64_t>(*shape))));
    return nullptr;
  }
  // A copy, as self keeps its own storage and stays usable under its old shape.
  ArrayStorage shared = array->storage;
  return create_array_object(ArrayValue{clone_handle(array->device), std::move(*shape), std::move(shared)});
}

PyObject* py_array_tolist(PyObject* self) {
  SharedBorrow array(reinterpret_cast<PyArray*>(self));
  auto host = download_array(*array);
  if (!host) return dispatch_error_to_python(host.error());
  // The list is owned by a PyRef, so the early return in the loop drops it half filled; slots not
  // yet set are null, which list deallocation accepts.
  binding::PyRef list = binding::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(host->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < host->size(); ++i) {
    // Widening f32 to double is exact, so a stored 0.1 shows up in Python as 0.10000000149011612.
    PyObject* f = PyFloat_FromDouble(static_cast<double>((*host)[i]));
    if (!f) return nullptr;
    // Takes over the reference to the float, so there is no decref here. It does not release an
    // old entry, which is right only because the slot is new.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* py_array_to_numpy(PyObject* self) {
  SharedBorrow array(reinterpret_cast<PyArray*>(self));
  // Placed ahead of the download, so that a problem with NumPy shows before the device is put to
  // work.
  require_numpy();
  auto host = download_array(*array);
  if (!host) return dispatch_error_to_python(host.error());
  // Only the pointer and the count are passed on, so an array of shape {2, 3} comes back as 6
  // elements in one dimension.
  return numpy_f32_from(host->data(), static_cast<Py_ssize_t>(host->size()));
}

// Each read builds a new list, so changing it from Python leaves the array's own shape alone.
PyObject* py_array_shape(PyObject* self) {
  SharedBorrow array(reinterpret_cast<PyArray*>(self));
  binding::PyRef list = binding::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(array->shape.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < array->shape.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(array->shape[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// Counts the elements of the storage, not the first extent as len() does for nested lists: shape
// {2, 3} gives 6.
PyObject* py_array_len(PyObject* self) {
  SharedBorrow array(reinterpret_cast<PyArray*>(self));
  return PyLong_FromUnsignedLongLong(storage_len(array->storage));
}

// Each member is moved into a local whose block ends at once, which fixes the release order
// regardless of how ArrayValue declares its members. The storage goes while the object still holds
// its device handle. detail::dealloc then finds members that are moved-from but still valid
// objects.
void array_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<PyArray*>(self);
  // Storage first, then the handle, then the shape.
  { ArrayStorage released = std::move(obj->value.storage); }
  { DeviceHandle released = std::move(obj->value.device); }
  { std::vector<std::uint64_t> released = std::move(obj->value.shape); }
  detail::dealloc<ArrayValue>(self);
}

// Static methods are called with a null self, which is why zeros and from_numpy leave their first
// parameter unnamed.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int kWithArgs = METH_FASTCALL | METH_KEYWORDS;

// The table travels as a span that knows its length, so it has no closing null row; kArrayGetSets
// is handed over as a bare pointer and needs one.
const PyMethodDef kConstructionMethods[] = {
    {"zeros", DRAVENT_FASTCALL(py_array_zeros), kStatic,
     "zeros(len, device)\n--\n\nAllocate a zeroed array of a given length on the GPU."},
    {"from_numpy", DRAVENT_FASTCALL(py_array_from_numpy), kStatic,
     "from_numpy(arr, device)\n--\n\nCreate an Array from a contiguous NumPy array."},
    {"reshape", DRAVENT_FASTCALL(py_array_reshape), kWithArgs,
     "reshape($self, shape)\n--\n\nReshape the array to a new shape."},
    {"tolist", DRAVENT_NOARGS(py_array_tolist), METH_NOARGS,
     "tolist($self)\n--\n\nDownload array data to a Python list."},
    {"to_numpy", DRAVENT_NOARGS(py_array_to_numpy), METH_NOARGS,
     "to_numpy($self)\n--\n\nDownload array data to a NumPy 1D array."},
};

PyGetSetDef kArrayGetSets[] = {
    {"shape", &getter_entry<py_array_shape>, nullptr, nullptr, nullptr},
    {"len", &getter_entry<py_array_len>, nullptr, "Get the length of the array.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_array_type_object() {
  std::vector<std::span<const PyMethodDef>> blocks = {kConstructionMethods};
  for (auto b : array_method_blocks()) blocks.push_back(b);
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(
                      "Array(data, device)\n--\n\nPython wrapper around a GPU-resident WgpuBuffer<f32>.")},
      {Py_tp_new, reinterpret_cast<void*>(&array_new_entry)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)},
      {Py_tp_getset, kArrayGetSets},
      {Py_tp_methods, const_cast<PyMethodDef*>(detail::join_methods(blocks))},
  };
  for (const auto& s : array_number_slots()) slots.push_back(s);
  // The zero slot ends the list, so every other slot has to be pushed before it; one added later
  // would not be read.
  slots.push_back({0, nullptr});
  PyTypeObject* type = detail::build_type("builtins.Array", sizeof(PyArray), Py_TPFLAGS_DEFAULT, std::move(slots));
  // NumPy defers its operators to a class whose __array_ufunc__ is None: an ndarray on
  // the left then reaches the reflected operators and is refused as on the right,
  // instead of becoming an object array of Arrays. NumPy scalars still convert.
  if (type && PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__array_ufunc__", Py_None) < 0) {
    // A type without the attribute is not handed out: its reference is dropped, and the error from
    // setting the attribute stays set for the caller.
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

}  // namespace

// A failed creation is not remembered: the pointer stays null and the next call tries again. After
// success each call returns the same pointer without adding a reference, so callers must not
// release it.
PyTypeObject* array_lazy_type_object() {
  static PyTypeObject* type = nullptr;  // created under the interpreter lock
  if (!type) type = create_array_type_object();
  return type;
}

}  // namespace dravent_python
