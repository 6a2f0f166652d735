/*
 * Checks a matrix operand on the way into a decomposition and wraps its factors on the way out.
 * matrix_operand yields the dimensions and layout a dispatcher needs, split_packed_lu gives both
 * backends' splits one result type, and the tuple builders turn finished storages into Python
 * objects. The builders create Python objects, so they must run with the interpreter lock held,
 * after the dispatcher has returned.
 */
#include "dravent_python/decomposition.hpp"

#include "dravent_cuda/application/decomposition/lu.hpp"
#include "dravent_python/binding/object_ref.hpp"
#include "dravent_wgpu/application/decomposition/lu.hpp"

namespace dravent_python::decomposition {

using binding::PyRef;

std::optional<MatrixOperand> matrix_operand(const ArrayValue& a, Need need, const char* message) {
  // The rank is tested first, so a shape with fewer than two entries is never indexed.
  if (a.shape.size() != 2 || (need == Need::Square && a.shape[0] != a.shape[1])) {
    raise_value_error(message);
    return std::nullopt;
  }
  auto layout = layout_of_2d(a.shape[0], a.shape[1]);
  if (!layout) return std::nullopt;
  return MatrixOperand{a.shape[0], a.shape[1], *layout};
}

AccelResult<Storages<2>> split_packed_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& packed, std::uint64_t n) {
  auto split = dravent_wgpu::application::decomposition::webgpu_split_packed_lu(ctx, packed, n);
  if (!split) return std::unexpected(std::move(split.error()));
  return Storages<2>{stored(std::move(split->first)), stored(std::move(split->second))};
}

AccelResult<Storages<2>> split_packed_lu(const CudaDevice& device, const CudaBuffer<float>& packed, std::uint64_t n) {
  auto split = dravent_cuda::application::decomposition::cuda_split_packed_lu(device, packed, n);
  if (!split) return std::unexpected(std::move(split.error()));
  // Lower goes first to match the WebGPU overload, whose pair is passed on in its own order.
  return Storages<2>{stored(std::move(split->lower)), stored(std::move(split->upper))};
}

namespace {

PyObject* permutation_list(std::span<const std::uint64_t> perm) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(perm.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < perm.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(perm[i]);
    // The list may still have empty slots here; releasing it copes with them and frees the ints
    // already stored.
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyObject* factors_tuple(const ArrayValue& receiver, std::initializer_list<Factor*> factors,
                        std::initializer_list<std::span<const std::uint64_t>> permutations) {
  // Each finished item is owned here until the tuple takes it, so an early return releases the
  // earlier ones.
  std::vector<PyRef> items;
  items.reserve(factors.size() + permutations.size());
  for (Factor* f : factors) {
    items.push_back(PyRef::steal(array_from_result(receiver, std::move(f->shape), std::move(f->storage))));
    if (!items.back()) return nullptr;
  }
  for (auto perm : permutations) {
    items.push_back(PyRef::steal(permutation_list(perm)));
    if (!items.back()) return nullptr;
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return nullptr;
  // PyTuple_SET_ITEM steals the reference, so release() must give it up; otherwise the vector
  // would drop it a second time.
  for (std::size_t i = 0; i < items.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return tuple.release();
}

PyObject* matrix_pair_tuple(const ArrayValue& receiver, AccelResult<MatrixPairDispatchResult>&& result) {
  if (!result) return dispatch_error_to_python(result.error());
  // n is copied out first and shapes both factors: for n = 4 each storage must hold 16 elements.
  const std::uint64_t n = result->n;
  Factor first{{n, n}, std::move(result->first)};
  Factor second{{n, n}, std::move(result->second)};
  return factors_tuple(receiver, {&first, &second});
}

}  // namespace dravent_python::decomposition
