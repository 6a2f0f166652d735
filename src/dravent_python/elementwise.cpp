// Element-wise arithmetic (module functions and the number protocol) and the unary
// functions (methods and module functions). Every result is a new array of the
// receiver's shape on the receiver's device; no operand is ever written.
#include "dravent_cuda/application/elementwise.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/objects_impl.hpp"
#include "dravent_python/operation.hpp"
#include "dravent_wgpu/application/operations/elementwise.hpp"

namespace dravent_python {
namespace {

namespace wops = dravent_wgpu::application::operations;
namespace wgi = dravent_wgpu::infrastructure;
namespace cops = dravent_cuda::application;
using dravent_core::domain::fail;
using dravent_wgpu::application::BinaryOperator;
using dravent_wgpu::application::kernels::ScalarSide;
using dravent_wgpu::application::kernels::UnaryFunction;
using F32Buffer = CudaBuffer<float>;

// ---- Unary functions ----------------------------------------------------------

using CudaUnary = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&);

struct UnaryRow {
  const char* method_doc;
  const char* function_doc;
  binding::ParamSpec spec;
  UnaryFunction wgpu;
  CudaUnary cuda;
};

constexpr UnaryRow kExp{"exp($self)\n--\n\n", "exp(a)\n--\n\n", {"exp()", kParamA, 1}, UnaryFunction::Exp,
                        &cops::cuda_unary_exp};
constexpr UnaryRow kLog{"log($self)\n--\n\n", "log(a)\n--\n\n", {"log()", kParamA, 1}, UnaryFunction::Log,
                        &cops::cuda_unary_log};
constexpr UnaryRow kSin{"sin($self)\n--\n\n", "sin(a)\n--\n\n", {"sin()", kParamA, 1}, UnaryFunction::Sin,
                        &cops::cuda_unary_sin};
constexpr UnaryRow kCos{"cos($self)\n--\n\n", "cos(a)\n--\n\n", {"cos()", kParamA, 1}, UnaryFunction::Cos,
                        &cops::cuda_unary_cos};
constexpr UnaryRow kSqrt{"sqrt($self)\n--\n\n", "sqrt(a)\n--\n\n", {"sqrt()", kParamA, 1}, UnaryFunction::Sqrt,
                         &cops::cuda_unary_sqrt};
constexpr UnaryRow kAbs{"abs($self)\n--\n\n", "abs(a)\n--\n\n", {"abs()", kParamA, 1}, UnaryFunction::Abs,
                        &cops::cuda_unary_abs};
constexpr UnaryRow kNeg{"neg($self)\n--\n\n", "neg(a)\n--\n\n", {"neg()", kParamA, 1}, UnaryFunction::Neg,
                        &cops::cuda_unary_neg};

// One unary pass over the whole storage (a step of the derived dispatchers too).
DispatchResult unary_step(const DeviceHandle& device, const ArrayStorage& in, const UnaryRow& row) {
  return run_branch(
      device, {&in}, kOperandsMismatch,
      [&](const WebgpuDeviceContext& ctx) { return wops::webgpu_unary(ctx, wgpu_buffer(in), row.wgpu); },
      [&](const CudaDevice& dev) { return row.cuda(dev, cuda_buffer(in)); });
}

DispatchResult dispatch_unary(DeviceHandle&& handle, ArrayStorage&& storage, const UnaryRow& row) {
  return dispatch_captured(
      std::move(handle), [&](const DeviceHandle& device, const ArrayStorage& in) { return unary_step(device, in, row); },
      std::move(storage));
}

PyObject* array_unary(const ArrayValue& a, const UnaryRow& row) {
  return array_result(a, a.shape, dispatch_unary(clone_handle(a.device), clone_storage(a), row));
}

template <const UnaryRow& Row>
PyObject* py_array_unary(PyObject* self) {
  return with_self(self, [](const ArrayValue& a) { return array_unary(a, Row); });
}

template <const UnaryRow& Row>
PyObject* py_unary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_a(Row.spec, args, nargs, kwnames, [](const ArrayValue& a) { return array_unary(a, Row); });
}

// ---- Arithmetic ---------------------------------------------------------------

using CudaBinary = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&, const F32Buffer&);
using CudaScalar = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&, float);

struct ArithmeticRow {
  binding::ParamSpec spec;
  const char* function_doc;
  const char* unsupported;  // the TypeError of an operand that is neither an Array nor a number
  BinaryOperator wgpu;
  CudaBinary cuda_binary;
  CudaScalar cuda_scalar;
  CudaScalar cuda_scalar_left;  // s <op> a: division and power only (s - a is derived)
};

constexpr ArithmeticRow kAdd{{"add()", kParamsAB, 2}, "add(a, b)\n--\n\n", "unsupported operand type(s) for +",
                             BinaryOperator::Add, &cops::cuda_binary_add, &cops::cuda_scalar_add, nullptr};
constexpr ArithmeticRow kSub{{"sub()", kParamsAB, 2}, "sub(a, b)\n--\n\n", "unsupported operand type(s) for -",
                             BinaryOperator::Sub, &cops::cuda_binary_sub, &cops::cuda_scalar_sub, nullptr};
constexpr ArithmeticRow kMul{{"mul()", kParamsAB, 2}, "mul(a, b)\n--\n\n", "unsupported operand type(s) for *",
                             BinaryOperator::Mul, &cops::cuda_binary_mul, &cops::cuda_scalar_mul, nullptr};
constexpr ArithmeticRow kDiv{{"div()", kParamsAB, 2}, "div(a, b)\n--\n\n", "unsupported operand type(s) for /",
                             BinaryOperator::Div, &cops::cuda_binary_div, &cops::cuda_scalar_div,
                             &cops::cuda_scalar_left_div};
constexpr ArithmeticRow kPow{{"pow()", kParamsAB, 2}, "pow(a, b)\n--\n\n", "unsupported operand type(s) for **",
                             BinaryOperator::Pow, &cops::cuda_binary_pow, &cops::cuda_scalar_pow,
                             &cops::cuda_scalar_left_pow};

// Two arrays of one length. On WebGPU the dispatcher allocates the output itself
// (released again if the pass cannot be recorded).
DispatchResult dispatch_binary(DeviceHandle&& handle, ArrayStorage&& lhs, ArrayStorage&& rhs,
                               const ArithmeticRow& row) {
  return dispatch_operation(
      std::move(handle), kOperandsMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a, const WgpuBuffer& b) -> AccelResult<WgpuBuffer> {
        auto out = wgi::alloc_storage_f32(ctx, a.len);
        if (!out) return out;
        if (auto r = wops::webgpu_binary_elementwise(ctx, a, b, *out, row.wgpu); !r) return fail(std::move(r.error()));
        return out;
      },
      [&](const CudaDevice& dev, const F32Buffer& a, const F32Buffer& b) { return row.cuda_binary(dev, a, b); },
      std::move(lhs), std::move(rhs));
}

// Element first, scalar second (a - s, a / s), unless the scalar stands on the left:
// then s / a and s ** a run the operator text of a / b and a ** b with s for every
// left element, so each element is what the array form gives for an array filled
// with s (the true quotient; C99 powf with its special values) in one pass.
DispatchResult scalar_step(const DeviceHandle& device, const ArrayStorage& in, const ArithmeticRow& row,
                           float scalar, ScalarSide side = ScalarSide::Right) {
  return run_branch(
      device, {&in}, kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx) {
        return wops::webgpu_scalar(ctx, wgpu_buffer(in), row.wgpu, scalar, side);
      },
      [&](const CudaDevice& dev) {
        return (side == ScalarSide::Left ? row.cuda_scalar_left : row.cuda_scalar)(dev, cuda_buffer(in), scalar);
      });
}

DispatchResult dispatch_scalar(DeviceHandle&& handle, ArrayStorage&& storage, float scalar,
                               const ArithmeticRow& row, ScalarSide side = ScalarSide::Right) {
  return dispatch_captured(
      std::move(handle),
      [&](const DeviceHandle& device, const ArrayStorage& in) { return scalar_step(device, in, row, scalar, side); },
      std::move(storage));
}

// s - a = (-a) + s: two passes over an intermediate that lives only here (exact, as
// negation is).
DispatchResult dispatch_rsub_scalar(DeviceHandle&& handle, ArrayStorage&& storage, float s) {
  return dispatch_steps(
      std::move(handle), std::move(storage),
      [&](const DeviceHandle& device, const ArrayStorage& in) { return unary_step(device, in, kNeg); },
      [&](const DeviceHandle& device, const ArrayStorage& negated) { return scalar_step(device, negated, kAdd, s); });
}

PyTypeObject* array_type() { return detail::require_type(array_lazy_type_object, "Array"); }

// The number conversion of an operand; an ordinary refusal is replaced by the
// operation's own TypeError. A number too large for a double (10 ** 309) keeps its
// OverflowError, as Array([10 ** 309]) does; a KeyboardInterrupt or SystemExit
// propagates unchanged.
std::optional<float> operand_number(PyObject* other, const char* unsupported) {
  auto v = binding::to_f32(other);
  if (!v && !PyErr_ExceptionMatches(PyExc_OverflowError) && binding::clear_ordinary_error())
    PyErr_SetString(PyExc_TypeError, unsupported);
  return v;
}

// The shared implementation of add, sub, mul, div and pow: another Array of the same
// shape, or a number.
PyObject* array_arithmetic(const ArrayValue& a, PyObject* other, const ArithmeticRow& row) {
  if (PyObject_TypeCheck(other, array_type())) {
    SharedBorrow<ArrayValue> b(as_array(other));
    if (refuse_outside_owner(b->device)) return nullptr;
    if (a.shape != b->shape)
      return raise_value_error("shape mismatch: " + shape_text(a.shape) + " vs " + shape_text(b->shape));
    return array_result(a, a.shape, dispatch_binary(clone_handle(a.device), clone_storage(a), clone_storage(*b), row));
  }
  auto s = operand_number(other, row.unsupported);
  if (!s) return nullptr;
  return array_result(a, a.shape, dispatch_scalar(clone_handle(a.device), clone_storage(a), *s, row));
}

template <const ArithmeticRow& Row>
PyObject* py_arithmetic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_a_raw_b(Row.spec, args, nargs, kwnames,
                      [](const ArrayValue& a, PyObject* b) { return array_arithmetic(a, b, Row); });
}

// ---- The number protocol --------------------------------------------------------

PyObject* not_implemented() { return Py_NewRef(Py_NotImplemented); }

// A receiver body: NotImplemented unless self is an Array.
template <const ArithmeticRow& Row>
PyObject* py_array_arithmetic(PyObject* self, PyObject* other) {
  if (!PyObject_TypeCheck(self, array_type())) return not_implemented();
  SharedBorrow<ArrayValue> a(as_array(self));
  if (refuse_outside_owner(a->device)) return nullptr;
  return array_arithmetic(*a, other, Row);
}

enum class Reflected { Sub, TrueDiv, Pow };

// A reflected body: self is the Array on the right, `other` the number on the left.
template <Reflected R>
PyObject* py_array_reflected(PyObject* self, PyObject* other) {
  if (!PyObject_TypeCheck(self, array_type())) return not_implemented();
  SharedBorrow<ArrayValue> a(as_array(self));
  if (refuse_outside_owner(a->device)) return nullptr;
  const ArithmeticRow& row = R == Reflected::Sub ? kSub : R == Reflected::TrueDiv ? kDiv : kPow;
  auto s = operand_number(other, row.unsupported);
  if (!s) return nullptr;
  if constexpr (R == Reflected::Sub) {
    return array_result(*a, a->shape, dispatch_rsub_scalar(clone_handle(a->device), clone_storage(*a), *s));
  } else {
    return array_result(*a, a->shape,
                        dispatch_scalar(clone_handle(a->device), clone_storage(*a), *s, row, ScalarSide::Left));
  }
}

// The first call with the operands as written; on NotImplemented the swapped call,
// whatever it gives.
PyObject* swapped_retry(PyObject* first, PyObject* (*second)(PyObject*, PyObject*), PyObject* lhs, PyObject* rhs) {
  if (first != Py_NotImplemented) return first;
  Py_DECREF(first);
  return second(rhs, lhs);
}

PyObject* py_array_nb_add(PyObject* lhs, PyObject* rhs) {
  return swapped_retry(py_array_arithmetic<kAdd>(lhs, rhs), &py_array_arithmetic<kAdd>, lhs, rhs);
}
PyObject* py_array_nb_subtract(PyObject* lhs, PyObject* rhs) {
  return swapped_retry(py_array_arithmetic<kSub>(lhs, rhs), &py_array_reflected<Reflected::Sub>, lhs, rhs);
}
PyObject* py_array_nb_multiply(PyObject* lhs, PyObject* rhs) {
  return swapped_retry(py_array_arithmetic<kMul>(lhs, rhs), &py_array_arithmetic<kMul>, lhs, rhs);
}
PyObject* py_array_nb_true_divide(PyObject* lhs, PyObject* rhs) {
  return swapped_retry(py_array_arithmetic<kDiv>(lhs, rhs), &py_array_reflected<Reflected::TrueDiv>, lhs, rhs);
}
// Three-argument pow is modular integer arithmetic; Python and NumPy refuse it for
// floats, and so does an f32 array rather than drop the modulus (after the refusal of a
// device of another process, which comes first everywhere).
PyObject* py_array_nb_power(PyObject* lhs, PyObject* rhs, PyObject* modulo) {
  if (modulo != Py_None) {
    for (PyObject* operand : {lhs, rhs}) {
      if (!PyObject_TypeCheck(operand, array_type())) continue;
      SharedBorrow<ArrayValue> a(as_array(operand));
      if (refuse_outside_owner(a->device)) return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "pow() 3rd argument not allowed unless all arguments are integers");
    return nullptr;
  }
  return swapped_retry(py_array_arithmetic<kPow>(lhs, rhs), &py_array_reflected<Reflected::Pow>, lhs, rhs);
}

template <PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* binary_slot_entry(PyObject* lhs, PyObject* rhs) {
  return binding::guarded([&] { return Body(lhs, rhs); });
}

PyObject* power_slot_entry(PyObject* lhs, PyObject* rhs, PyObject* modulo) {
  return binding::guarded([&] { return py_array_nb_power(lhs, rhs, modulo); });
}

const PyType_Slot kNumberSlots[] = {
    {Py_nb_add, reinterpret_cast<void*>(&binary_slot_entry<py_array_nb_add>)},
    {Py_nb_subtract, reinterpret_cast<void*>(&binary_slot_entry<py_array_nb_subtract>)},
    {Py_nb_multiply, reinterpret_cast<void*>(&binary_slot_entry<py_array_nb_multiply>)},
    {Py_nb_true_divide, reinterpret_cast<void*>(&binary_slot_entry<py_array_nb_true_divide>)},
    {Py_nb_power, reinterpret_cast<void*>(&power_slot_entry)},
};

// ---- Registration ---------------------------------------------------------------

const PyMethodDef kUnaryMethods[] = {
    {"exp", DRAVENT_NOARGS(py_array_unary<kExp>), METH_NOARGS, kExp.method_doc},
    {"log", DRAVENT_NOARGS(py_array_unary<kLog>), METH_NOARGS, kLog.method_doc},
    {"sin", DRAVENT_NOARGS(py_array_unary<kSin>), METH_NOARGS, kSin.method_doc},
    {"cos", DRAVENT_NOARGS(py_array_unary<kCos>), METH_NOARGS, kCos.method_doc},
    {"sqrt", DRAVENT_NOARGS(py_array_unary<kSqrt>), METH_NOARGS, kSqrt.method_doc},
    {"abs", DRAVENT_NOARGS(py_array_unary<kAbs>), METH_NOARGS, kAbs.method_doc},
    {"neg", DRAVENT_NOARGS(py_array_unary<kNeg>), METH_NOARGS, kNeg.method_doc},
};

const PyMethodDef kElementwiseFunctions[] = {
    {"add", DRAVENT_FASTCALL(py_arithmetic<kAdd>), kFunctionFlags, kAdd.function_doc},
    {"sub", DRAVENT_FASTCALL(py_arithmetic<kSub>), kFunctionFlags, kSub.function_doc},
    {"mul", DRAVENT_FASTCALL(py_arithmetic<kMul>), kFunctionFlags, kMul.function_doc},
    {"div", DRAVENT_FASTCALL(py_arithmetic<kDiv>), kFunctionFlags, kDiv.function_doc},
    {"pow", DRAVENT_FASTCALL(py_arithmetic<kPow>), kFunctionFlags, kPow.function_doc},
    {"exp", DRAVENT_FASTCALL(py_unary<kExp>), kFunctionFlags, kExp.function_doc},
    {"log", DRAVENT_FASTCALL(py_unary<kLog>), kFunctionFlags, kLog.function_doc},
    {"sin", DRAVENT_FASTCALL(py_unary<kSin>), kFunctionFlags, kSin.function_doc},
    {"cos", DRAVENT_FASTCALL(py_unary<kCos>), kFunctionFlags, kCos.function_doc},
    {"sqrt", DRAVENT_FASTCALL(py_unary<kSqrt>), kFunctionFlags, kSqrt.function_doc},
    {"abs", DRAVENT_FASTCALL(py_unary<kAbs>), kFunctionFlags, kAbs.function_doc},
    {"neg", DRAVENT_FASTCALL(py_unary<kNeg>), kFunctionFlags, kNeg.function_doc},
};

}  // namespace

DispatchResult scalar_mul_step(const DeviceHandle& device, const ArrayStorage& in, float scalar) {
  return scalar_step(device, in, kMul, scalar);
}

std::span<const PyMethodDef> elementwise_functions() { return kElementwiseFunctions; }
std::span<const PyMethodDef> unary_array_methods() { return kUnaryMethods; }
std::span<const PyType_Slot> elementwise_number_slots() { return kNumberSlots; }

}  // namespace dravent_python
