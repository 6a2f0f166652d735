#pragma once
// What the operation bodies share: the Python entries of the two shapes every
// operation takes (an `Array` method and a module function), the branches of a
// dispatcher, the operand layouts built from a shape, and result shaping.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dravent_python/binding/convert.hpp"
#include "dravent_python/binding/params.hpp"
#include "dravent_python/dispatch.hpp"
#include "nusk/layout.hpp"

namespace dravent_python {

// Mismatch texts shared by many dispatchers.
inline constexpr std::string_view kOperandsMismatch = "array operands belong to different backends";
inline constexpr std::string_view kBufferMismatch = "array buffer belongs to a different backend";

// The buffers of a storage whose backend the dispatcher has matched.
const WgpuBuffer& wgpu_buffer(const ArrayStorage& s);
const CudaBuffer<float>& cuda_buffer(const ArrayStorage& s);

// A backend operation's result as a storage outcome.
inline DispatchResult as_storage(DispatchResult&& r) { return std::move(r); }
inline DispatchResult as_storage(AccelResult<WgpuBuffer>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ArrayStorage(std::move(*r));
}
inline DispatchResult as_storage(AccelResult<CudaBuffer<float>>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return share_cuda_buffer(std::move(*r));
}

// Product results carry their buffer with its layout; the storage is the buffer.
template <typename Matrix>
  requires requires(Matrix m) { m.buffer; }
DispatchResult as_storage(AccelResult<Matrix>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ArrayStorage(std::move(r->buffer));
}

// Matches the device against the operands, then runs exactly one branch:
// `on_wgpu(context)` or `on_cuda(device)`, each returning its backend's result.
template <typename W, typename C>
DispatchResult run_branch(const DeviceHandle& device, std::initializer_list<const ArrayStorage*> operands,
                          std::string_view mismatch_text, W&& on_wgpu, C&& on_cuda) {
  auto branch = match_backends(device, operands, mismatch_text);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (*branch == Branch::Cuda) return as_storage(on_cuda(std::get<CudaDevice>(device)));
  return as_storage(on_wgpu(std::get<WebgpuDeviceContext>(device)));
}

// The dispatch frame around `work(device, storages...)`: the lock is released first,
// the captured values are taken into the dispatcher's keeping and released before
// the lock is taken back, on every path.
template <typename Work, typename... Storages>
auto dispatch_captured(DeviceHandle&& handle, Work&& work, Storages&&... storages) {
  return without_gil([&] {
    DeviceHandle device = std::move(handle);
    std::tuple<Storages...> kept(std::move(storages)...);
    return std::apply([&](const auto&... s) { return work(std::as_const(device), s...); }, kept);
  });
}

// A dispatcher of one backend operation: the frame, the backend match with
// `mismatch_text`, then `on_wgpu(context, buffers...)` or `on_cuda(device, buffers...)`
// with the operands' buffers in order.
template <typename W, typename C, typename... Storages>
DispatchResult dispatch_operation(DeviceHandle&& handle, std::string_view mismatch_text, W&& on_wgpu, C&& on_cuda,
                                  Storages&&... storages) {
  return dispatch_captured(
      std::move(handle),
      [&](const DeviceHandle& device, const auto&... s) {
        return run_branch(
            device, {&s...}, mismatch_text,
            [&](const WebgpuDeviceContext& ctx) { return on_wgpu(ctx, wgpu_buffer(s)...); },
            [&](const CudaDevice& dev) { return on_cuda(dev, cuda_buffer(s)...); });
      },
      std::move(storages)...);
}

// A two-step dispatcher: `second` runs on the storage `first` made, which is released
// before the lock comes back; the error of either step ends it.
template <typename First, typename Second>
DispatchResult dispatch_steps(DeviceHandle&& handle, ArrayStorage&& storage, First&& first, Second&& second) {
  return dispatch_captured(
      std::move(handle),
      [&](const DeviceHandle& device, const ArrayStorage& in) -> DispatchResult {
        auto intermediate = first(device, in);
        if (!intermediate) return intermediate;
        return second(device, *intermediate);
      },
      std::move(storage));
}

// The array-times-scalar pass (element first), matched with the scalar dispatchers'
// text; a step of the derived dispatchers and of the mean.
DispatchResult scalar_mul_step(const DeviceHandle& device, const ArrayStorage& in, float scalar);

// Copies of what a dispatcher captures from an operand.
inline ArrayStorage clone_storage(const ArrayValue& a) { return a.storage; }

// The Python form of a dispatcher's outcome: a new Array of `shape` on the
// receiver's device, or RuntimeError with the device error's text.
PyObject* array_result(const ArrayValue& receiver, std::vector<std::uint64_t> shape, DispatchResult&& result);

// "[2, 3]"; "[]" for the empty shape.
std::string shape_text(std::span<const std::uint64_t> shape);

// Raise ValueError with `text`; returns nullptr.
PyObject* raise_value_error(const std::string& text);

// Row-major layouts with offset 0 built from an operand's shape, or nullopt with the
// ValueError of the layout error set.
std::optional<nusk::Layout1> layout_of_1d(std::uint64_t n);
std::optional<nusk::Layout2> layout_of_2d(std::uint64_t rows, std::uint64_t cols);
std::optional<nusk::Layout3> layout_of_3d(std::uint64_t batch, std::uint64_t rows, std::uint64_t cols);

// The rank-2-and-square precondition of det, matpow and matexp: the order n, or
// nullopt with ValueError "<name> requires a 2D array" / "<name> requires a square
// matrix, got shape [r, c]" set.
std::optional<std::uint64_t> require_square_matrix(const ArrayValue& a, const char* name);

// The receiver of a method, whose type CPython has already checked.
inline PyArray* as_array(PyObject* self) { return reinterpret_cast<PyArray*>(self); }

// Parameter lists of the operation entries.
inline constexpr const char* kParamA[] = {"a"};
inline constexpr const char* kParamsAB[] = {"a", "b"};
inline constexpr const char* kParamOther[] = {"other"};

// The entries below refuse an array of a device from another process as soon as they
// hold it (`refuse_outside_owner`): a method before its arguments are bound, a module
// function once the array's argument is extracted.

// Binds a module function of one `Array` parameter named `a` and runs
// `impl(value)` under its shared borrow.
template <typename Impl>
PyObject* bind_a(const binding::ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Impl&& impl) {
  PyObject* bound[1];
  if (!binding::bind_fastcall(spec, args, nargs, kwnames, bound)) return nullptr;
  PyArray* a = extract_array_ref(bound[0], "a");
  if (!a) return nullptr;
  SharedBorrow<ArrayValue> borrowed(a);
  if (refuse_outside_owner(borrowed->device)) return nullptr;
  return impl(*borrowed);
}

// Binds a module function of `a` (an `Array`, borrowed) and `b` (passed on raw).
template <typename Impl>
PyObject* bind_a_raw_b(const binding::ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       Impl&& impl) {
  PyObject* bound[2];
  if (!binding::bind_fastcall(spec, args, nargs, kwnames, bound)) return nullptr;
  PyArray* a = extract_array_ref(bound[0], "a");
  if (!a) return nullptr;
  SharedBorrow<ArrayValue> borrowed(a);
  if (refuse_outside_owner(borrowed->device)) return nullptr;
  return impl(*borrowed, bound[1]);
}

// Binds a module function of two `Array` parameters `a` and `b`, extracted and
// borrowed in that order.
template <typename Impl>
PyObject* bind_a_b(const binding::ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Impl&& impl) {
  return bind_a_raw_b(spec, args, nargs, kwnames, [&](const ArrayValue& lhs, PyObject* b_obj) -> PyObject* {
    PyArray* b = extract_array_ref(b_obj, "b");
    if (!b) return nullptr;
    SharedBorrow<ArrayValue> rhs(b);
    if (refuse_outside_owner(rhs->device)) return nullptr;
    return impl(lhs, *rhs);
  });
}

// Binds a method's single argument; self is borrowed before it is converted.
template <typename Impl>
PyObject* bind_method_arg(const binding::ParamSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Impl&& impl) {
  SharedBorrow<ArrayValue> borrowed(as_array(self));
  if (refuse_outside_owner(borrowed->device)) return nullptr;
  PyObject* bound[1];
  if (!binding::bind_fastcall(spec, args, nargs, kwnames, bound)) return nullptr;
  return impl(*borrowed, bound[0]);
}

// Binds a method of one `Array` parameter named `other`.
template <typename Impl>
PyObject* bind_other(const binding::ParamSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Impl&& impl) {
  return bind_method_arg(spec, self, args, nargs, kwnames, [&](const ArrayValue& lhs, PyObject* obj) -> PyObject* {
    PyArray* other = extract_array_ref(obj, "other");
    if (!other) return nullptr;
    SharedBorrow<ArrayValue> rhs(other);
    if (refuse_outside_owner(rhs->device)) return nullptr;
    return impl(lhs, *rhs);
  });
}

// A method without arguments: `impl(value)` under the receiver's shared borrow.
template <typename Impl>
PyObject* with_self(PyObject* self, Impl&& impl) {
  SharedBorrow<ArrayValue> borrowed(as_array(self));
  if (refuse_outside_owner(borrowed->device)) return nullptr;
  return impl(*borrowed);
}

// Method flags. Module functions carry no METH_STATIC: CPython would then hide the
// module they are bound to (`__self__` would read None).
inline constexpr int kFunctionFlags = METH_FASTCALL | METH_KEYWORDS;
inline constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace dravent_python
