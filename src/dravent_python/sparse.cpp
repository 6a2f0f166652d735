// SparseMatrix members and the sparse products spmv, spmm and spmv_many.
#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_core/domain/csr_size.hpp"
#include "dravent_cuda/application/sparse.hpp"
#include "dravent_python/binding/convert.hpp"
#include "dravent_python/binding/params.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/dispatch.hpp"
#include "dravent_python/objects_impl.hpp"
#include "dravent_python/operation.hpp"
#include "dravent_wgpu/application/sparse.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/array.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/sparse/csr.hpp"

namespace dravent_python {
namespace {

namespace wgi = dravent_wgpu::infrastructure;
namespace wga = dravent_wgpu::application;
namespace cui = dravent_cuda::infrastructure;
namespace cua = dravent_cuda::application;
namespace sp = nusk_ops::application::sparse;
using CudaCsr = std::shared_ptr<const CudaCsrMatrix>;

// Sizes of a stored matrix as plain host integers, the same for both backends. Shape checks,
// result shapes and the Python getters use them, so none of these has to read device memory.
struct SparseCounts {
  std::uint64_t rows, cols, nnz;
};

// The variant has two alternatives, so whatever is not WebGPU must be the CUDA pointer. That
// pointer is dereferenced without a test: the storage has to hold a real matrix, as it does when
// `py_sparse_from_dense` builds it.
SparseCounts counts(const SparseStorage& s) {
  if (auto* w = std::get_if<WgpuSparseStorage>(&s)) return {w->rows, w->cols, w->values.len};
  const auto& c = *std::get<CudaCsr>(s);
  return {c.rows, c.cols, c.values.len};
}

// Gives a dispatcher its own storage value to consume by move, while the Python object keeps the
// one it has.
SparseStorage clone_storage(const SparseStorage& s) { return s; }

// A CUDA matrix on another context, or WebGPU buffers of another device, are not
// valid on this device.
bool same_device(const DeviceHandle& h, const SparseStorage& s) {
  // The handle decides which alternative is expected. `get_if` yields null for the other one, so
  // storage of the wrong backend answers false here instead of throwing.
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) {
    auto* st = std::get_if<WgpuSparseStorage>(&s);
    // The token kept with the values buffer is compared with the context's `pipeline_cache`; the
    // values buffer stands for the whole matrix.
    return st && st->values.device_token == w->pipeline_cache;
  }
  // A null CUDA pointer also answers false, before its context would be read.
  auto* c = std::get_if<CudaCsr>(&s);
  return c && *c && (*c)->values.context == std::get<CudaDevice>(h).context;
}

// The frame's match with a sparse operand among the storages.
AccelResult<Branch> match_with_sparse(const DeviceHandle& h, const SparseStorage& sparse, const ArrayStorage* dense,
                                      std::string_view text) {
  // The checks run from general to specific: owning process, backend of the sparse operand, the
  // dense operand if there is one, then the device itself. The first failure decides the error the
  // caller sees, so reordering them changes the messages.
  if (auto owned = require_owning_process(h); !owned) return std::unexpected(std::move(owned.error()));
  if (is_cuda(sparse) != is_cuda(h)) return std::unexpected(backend_mismatch_error(text));
  if (dense) {
    // Only the failure is used. On success the branch is worked out again at the end, from the
    // handle, which also serves calls without a dense operand.
    auto b = match_backends(h, {dense}, text);
    if (!b) return b;
  }
  // Reached only when handle and matrix share a backend, so this is the case of two devices of one
  // kind. It has its own fixed wording, not the caller's `text`.
  if (!same_device(h, sparse))
    return std::unexpected(backend_mismatch_error("array operands belong to different devices"));
  // Success means the sparse storage holds the alternative that belongs to this branch, which is
  // why the dispatchers can use `std::get` on it without another test.
  return is_cuda(h) ? Branch::Cuda : Branch::Webgpu;
}

// ---- SparseMatrix members ------------------------------------------------------------

// The device can hold the CSR parts of a [rows, cols] matrix with `nnz` entries: asked
// with no entries before anything is downloaded or built on the host (the row pointers
// alone grow with the rows, while the entries are bounded by the dense array the device
// already holds), and with the entries before the upload. On WebGPU the refusal names
// the shape, the entries and the device's largest buffer.
AccelResult<void> check_csr_fits(const DeviceHandle& h, std::uint64_t rows, std::uint64_t cols, std::uint64_t nnz) {
  if (auto owned = require_owning_process(h); !owned) return owned;
  // CUDA has its own capacity check, which takes the rows and the entries; the columns matter only
  // for the WebGPU message below.
  if (!std::get_if<WebgpuDeviceContext>(&h)) return cui::cuda_check_csr_capacity(std::get<CudaDevice>(h), rows, nnz);
  auto bytes = dravent_core::domain::csr_device_bytes(rows, nnz);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // One buffer holds the column indices and the row pointers: the larger of the two.
  const std::uint64_t indices = bytes->indices / 4;
  const std::uint64_t shape[] = {rows, cols};
  // `indices` counts 4-byte elements: 4004 bytes of indices give 1001. Being the larger of the two
  // index arrays, it is at least `nnz`, so a buffer with one such element per entry passes the
  // same test.
  return check_new_buffer_fits(
      h, fmt::format("sparse matrix shape {0} with {1} entries ({2} indices)", base::format_list(shape), nnz, indices),
      indices);
}

// Builds the matrix on the host: download the dense array, convert it to CSR, upload the parts to
// the same device. Everything that can be refused from the shape alone is refused before the
// download.
PyObject* py_sparse_from_dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "SparseMatrix.from_dense()", 1, "arr");
  PyObject* bound[1];
  if (!binding::bind_fastcall(kParams, args, nargs, kwnames, bound)) return nullptr;
  PyArray* arr = extract_array_ref(bound[0], "arr");
  if (!arr) return nullptr;
  // The borrow lasts until the function returns, because the array's device and shape are read
  // again after the download.
  SharedBorrow array(arr);
  if (refuse_outside_owner(array->device)) return nullptr;
  // The rank must be settled first: the lines below index `shape[0]` and `shape[1]`, which a 1D
  // array does not both have.
  if (array->shape.size() != 2) {
    PyErr_SetString(PyExc_ValueError, "SparseMatrix can only be constructed from a 2D array");
    return nullptr;
  }
  auto layout = nusk::layout2_c_contiguous({array->shape[0], array->shape[1]});
  if (!layout) return raise_layout_error(layout.error());
  if (auto ok = check_csr_fits(array->device, array->shape[0], array->shape[1], 0); !ok)
    return dispatch_error_to_python(ok.error());
  auto host = download_array(*array);
  if (!host) return dispatch_error_to_python(host.error());
  // Conversion and upload run with the lock held.
  auto view = nusk::array_view_new(std::span<const float>(*host), *layout);
  if (!view) return raise_layout_error(view.error());
  sp::CsrMatrix csr = sp::csr_from_dense(*view);
  // The view was made over this vector and must not be used from here on; only `csr` is. `clear`
  // alone would keep the capacity, so `shrink_to_fit` asks for the memory back before the upload
  // needs its own.
  host->clear();
  host->shrink_to_fit();
  // The entry count is known only after the conversion, so the capacity question is asked again
  // with the real number. A 3 by 3 matrix with 3 stored entries was asked about with 0 the first
  // time and with 3 now.
  if (auto ok = check_csr_fits(array->device, csr.nrows, csr.ncols, csr.nnz()); !ok)
    return dispatch_error_to_python(ok.error());
  // Starts as an empty WebGPU value, the variant's first alternative; both branches below replace
  // it or return.
  SparseStorage storage;
  if (auto* w = std::get_if<WebgpuDeviceContext>(&array->device)) {
    auto up = wgi::upload_csr(*w, csr);
    if (!up) return dispatch_error_to_python(up.error());
    storage = std::move(*up);
  } else {
    auto up = cui::cuda_upload_csr(std::get<CudaDevice>(array->device), csr);
    if (!up) return dispatch_error_to_python(up.error());
    // The upload result is moved into shared ownership, so later copies of the storage refer to
    // one matrix. It becomes const at this point and is not changed afterwards.
    storage = CudaCsr(std::make_shared<CudaCsrMatrix>(std::move(*up)));
  }
  return create_sparse_matrix_object(SparseMatrixValue{clone_handle(array->device), std::move(storage)});
}

// Despite the name this returns CSR parts on the host; the caller expands them. Handle and storage
// are moved into locals of the closure so that they are destroyed while the interpreter lock is
// still released.
AccelResult<sp::CsrMatrix> dispatch_to_dense(DeviceHandle&& handle, SparseStorage&& storage) {
  return without_gil([&]() -> AccelResult<sp::CsrMatrix> {
    DeviceHandle h = std::move(handle);
    SparseStorage s = std::move(storage);
    // There is no dense operand in a download, hence the null: only process, backend and device
    // are checked.
    auto branch = match_with_sparse(h, s, nullptr, "sparse matrix belongs to a different backend");
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (*branch == Branch::Cuda) return cui::cuda_download_csr(std::get<CudaDevice>(h), *std::get<CudaCsr>(s));
    return wgi::download_csr(std::get<WebgpuDeviceContext>(h), std::get<WgpuSparseStorage>(s));
  });
}

// Goes through the host: download the CSR parts, expand them, upload the dense values to the
// matrix's own device. The expansion and the upload call run outside the closure that releases the
// lock.
PyObject* py_sparse_to_dense(PyObject* self) {
  SharedBorrow matrix(reinterpret_cast<PySparseMatrix*>(self));
  if (refuse_outside_owner(matrix->device)) return nullptr;
  const auto c = counts(matrix->storage);
  const std::uint64_t shape[] = {c.rows, c.cols};
  // The dense size follows from the shape, not from the entries: a 10000 by 10000 matrix with 5
  // entries still needs 100000000 elements. Asking first avoids a download whose result could not
  // be stored.
  if (auto fits = check_new_buffer_fits(matrix->device, fmt::format("array shape {0}", base::format_list(shape)),
                                        c.rows * c.cols);
      !fits)
    return dispatch_error_to_python(fits.error());
  auto csr = dispatch_to_dense(clone_handle(matrix->device), clone_storage(matrix->storage));
  if (!csr) return dispatch_error_to_python(csr.error());
  nusk::OwnedArray2 dense = sp::csr_to_dense(*csr);
  auto storage = upload_on_backend(matrix->device, dense.data);
  if (!storage) return dispatch_error_to_python(storage.error());
  return create_array_object(ArrayValue{clone_handle(matrix->device), {c.rows, c.cols}, std::move(*storage)});
}

// `PyTuple_Pack` takes its own references, so the two owned numbers are released on every path. If
// either could not be created, null is returned with Python's exception already set.
PyObject* sparse_shape_tuple(std::uint64_t rows, std::uint64_t cols) {
  binding::PyRef r = binding::PyRef::steal(PyLong_FromUnsignedLongLong(rows));
  binding::PyRef c = binding::PyRef::steal(PyLong_FromUnsignedLongLong(cols));
  if (!r || !c) return nullptr;
  return PyTuple_Pack(2, r.get(), c.get());
}

// Needs no owning-process check, unlike the operations, since only sizes kept on the host are
// read.
PyObject* py_sparse_shape(PyObject* self) {
  SharedBorrow matrix(reinterpret_cast<PySparseMatrix*>(self));
  const auto c = counts(matrix->storage);
  return sparse_shape_tuple(c.rows, c.cols);
}

PyObject* py_sparse_nnz(PyObject* self) {
  SharedBorrow matrix(reinterpret_cast<PySparseMatrix*>(self));
  return PyLong_FromUnsignedLongLong(counts(matrix->storage).nnz);
}

// ---- Sparse products --------------------------------------------------------------------

constexpr std::string_view kSpmvMismatch = "spmv operands belong to different backends";

// Consumes its three operands and runs without the interpreter lock. It checks process, backend
// and device but not the length of `x`, so `refuse_operand_shape` has to come first.
DispatchResult dispatch_spmv(DeviceHandle&& handle, ArrayStorage&& x, SparseStorage&& a) {
  return without_gil([&]() -> DispatchResult {
    DeviceHandle h = std::move(handle);
    ArrayStorage xs = std::move(x);
    SparseStorage as = std::move(a);
    auto branch = match_with_sparse(h, as, &xs, kSpmvMismatch);
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (*branch == Branch::Cuda) {
      auto out = cua::cuda_spmv(std::get<CudaDevice>(h), *std::get<CudaCsr>(as), *std::get<SharedCudaBuffer>(xs));
      if (!out) return std::unexpected(std::move(out.error()));
      // The CUDA product arrives as a plain buffer; arrays hold CUDA buffers in shared form, so it
      // is wrapped before it leaves.
      return share_cuda_buffer(std::move(*out));
    }
    auto out = wga::webgpu_spmv(std::get<WebgpuDeviceContext>(h), std::get<WgpuSparseStorage>(as),
                                std::get<WgpuBuffer>(xs));
    if (!out) return std::unexpected(std::move(out.error()));
    return ArrayStorage(std::move(*out));
  });
}

// The device product behind both `spmm` and `spmv_many`. `layout` describes the dense operand and
// is captured by reference, so it must stay alive until the call returns, as the caller's local
// does.
DispatchResult dispatch_sparse_dense(DeviceHandle&& handle, ArrayStorage&& b, SparseStorage&& a,
                                     const nusk::Layout2& layout, std::string_view mismatch) {
  return without_gil([&]() -> DispatchResult {
    DeviceHandle h = std::move(handle);
    ArrayStorage bs = std::move(b);
    SparseStorage as = std::move(a);
    auto branch = match_with_sparse(h, as, &bs, mismatch);
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (*branch == Branch::Cuda) {
      auto out = cua::cuda_spmm(std::get<CudaDevice>(h), *std::get<CudaCsr>(as), *std::get<SharedCudaBuffer>(bs),
                                layout);
      if (!out) return std::unexpected(std::move(out.error()));
      return share_cuda_buffer(std::move(*out));
    }
    auto out = wga::webgpu_spmm(std::get<WebgpuDeviceContext>(h), std::get<WgpuSparseStorage>(as),
                                std::get<WgpuBuffer>(bs), layout);
    if (!out) return std::unexpected(std::move(out.error()));
    return ArrayStorage(std::move(*out));
  });
}

// The sparse products' shape rule: the dense operand supplies `cols` values to each
// product (spmv: its elements; spmm and spmv_many: its rows). A wrong count is refused
// before the device call, naming the operation and both shapes, then the device's own
// words for it; a backend or device mismatch is the dispatcher's to report, first.
// True when refused, with the exception set.
bool refuse_operand_shape(const SparseMatrixValue& a, const ArrayValue& x, std::string_view mismatch,
                          std::string_view head, std::uint64_t supplied, std::string_view needs) {
  const auto c = counts(a.storage);
  // False has two meanings: the count is right, or the operands do not match and the dispatcher
  // will say so. For a 3 by 5 matrix and 4 supplied values on the same device, 4 differs from 5,
  // the match succeeds and the error is raised.
  if (supplied == c.cols || !match_with_sparse(a.device, a.storage, &x.storage, mismatch)) return false;
  const std::uint64_t a_shape[] = {c.rows, c.cols};
  raise_value_error(fmt::format(
      "{0} but the sparse matrix is {1} and needs {2}; {3}", head, shape_text(a_shape), needs,
      dravent_core::domain::to_string(AcceleratorError(dravent_core::domain::LengthMismatch{c.cols, supplied}))));
  return true;
}

PyObject* py_spmv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "spmv()", 2, "a", "x");
  PyObject* bound[2];
  if (!binding::bind_fastcall(kParams, args, nargs, kwnames, bound)) return nullptr;
  // `a` is extracted, borrowed and checked completely before `x` is looked at, so when both
  // arguments are bad the error names `a`.
  PySparseMatrix* a_obj = extract_sparse_matrix_ref(bound[0], "a");
  if (!a_obj) return nullptr;
  SharedBorrow a(a_obj);
  if (refuse_outside_owner(a->device)) return nullptr;
  PyArray* x_obj = extract_array_ref(bound[1], "x");
  if (!x_obj) return nullptr;
  SharedBorrow x(x_obj);
  if (refuse_outside_owner(x->device)) return nullptr;
  // The element count is used, not the rank: an `x` of shape 2 by 3 passes this rule as 6 elements
  // for a matrix with 6 columns.
  const std::uint64_t n = storage_len(x->storage);
  if (refuse_operand_shape(*a, *x, kSpmvMismatch,
                           fmt::format("spmv shape mismatch: x has shape {0} ({1} elements)", shape_text(x->shape), n),
                           n, fmt::format("{0} elements", counts(a->storage).cols)))
    return nullptr;
  ArrayStorage xs = x->storage;
  auto result = dispatch_spmv(clone_handle(a->device), std::move(xs), clone_storage(a->storage));
  if (!result) return dispatch_error_to_python(result.error());
  // One value per row of `a`: a 3 by 5 matrix times 5 elements gives an array of shape [3],
  // whatever the shape of `x` was.
  const std::uint64_t rows = counts(a->storage).rows;
  return create_array_object(ArrayValue{clone_handle(a->device), {rows}, std::move(*result)});
}

// `needs` follows the count of rows the operand must have in the refusal of a wrong one.
PyObject* sparse_dense_body(const binding::ParamSpec& spec, std::string_view name, const char* dense_name,
                            const char* rank_message, std::string_view mismatch, std::string_view needs,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The whole of `spmm` and `spmv_many`; the two differ only in their parameter names and error
  // texts.
  PyObject* bound[2];
  if (!binding::bind_fastcall(spec, args, nargs, kwnames, bound)) return nullptr;
  PySparseMatrix* a_obj = extract_sparse_matrix_ref(bound[0], "a");
  if (!a_obj) return nullptr;
  SharedBorrow a(a_obj);
  if (refuse_outside_owner(a->device)) return nullptr;
  PyArray* b_obj = extract_array_ref(bound[1], dense_name);
  if (!b_obj) return nullptr;
  SharedBorrow b(b_obj);
  if (refuse_outside_owner(b->device)) return nullptr;
  // Must precede the layout and the result shape, which both read `shape[1]`.
  if (b->shape.size() != 2) {
    PyErr_SetString(PyExc_ValueError, rank_message);
    return nullptr;
  }
  auto layout = nusk::layout2_c_contiguous({b->shape[0], b->shape[1]});
  if (!layout) return raise_layout_error(layout.error());
  // Rows are compared, not elements. With a 3 by 5 matrix, a 5 by 2 operand is accepted and gives
  // a 3 by 2 result, while a 2 by 5 operand is refused although it also has 10 elements.
  if (refuse_operand_shape(*a, *b, mismatch,
                           fmt::format("{0} shape mismatch: {1} has shape {2}", name, dense_name, shape_text(b->shape)),
                           b->shape[0], fmt::format("{0} rows{1}", counts(a->storage).cols, needs)))
    return nullptr;
  ArrayStorage bs = b->storage;
  auto result = dispatch_sparse_dense(clone_handle(a->device), std::move(bs), clone_storage(a->storage), *layout,
                                      mismatch);
  if (!result) return dispatch_error_to_python(result.error());
  const std::uint64_t rows = counts(a->storage).rows;
  return create_array_object(ArrayValue{clone_handle(a->device), {rows, b->shape[1]}, std::move(*result)});
}

PyObject* py_spmm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "spmm()", 2, "a", "b");
  return sparse_dense_body(kParams, "spmm", "b", "spmm requires a 2D dense matrix as the right-hand side",
                           "spmm operands belong to different backends", "", args, nargs, kwnames);
}

// Vectors are the columns of `x_batch`: for a matrix with 5 columns, two vectors form a 5 by 2
// array, and column j of the result is the product with vector j.
PyObject* py_spmv_many(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "spmv_many()", 2, "a", "x_batch");
  return sparse_dense_body(kParams, "spmv_many", "x_batch", "spmv_many requires a 2D dense matrix of RHS vectors",
                           "spmv_many operands belong to different backends", ", one vector per column", args,
                           nargs, kwnames);
}

// With METH_STATIC the function receives no object as its first argument, which is why
// `py_sparse_from_dense` leaves that parameter unnamed.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

const PyMethodDef kSparseMethods[] = {
    {"from_dense", DRAVENT_FASTCALL(py_sparse_from_dense), kStatic,
     "from_dense(arr)\n--\n\nCreate a SparseMatrix from a dense PyArray on the GPU."},
    {"to_dense", DRAVENT_NOARGS(py_sparse_to_dense), METH_NOARGS,
     "to_dense($self)\n--\n\nReconstruct the dense matrix as a PyArray."},
};

// The type slot receives only a pointer to this table, so the all-null record must stay last to
// mark its end. The null setters make both attributes read-only.
const PyGetSetDef kSparseGetSets[] = {
    {"shape", &getter_entry<py_sparse_shape>, nullptr, "shape of the matrix: (rows, cols)", nullptr},
    {"nnz", &getter_entry<py_sparse_nnz>, nullptr, "number of non-zero elements", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Module functions are bound to the module (`__self__`); METH_STATIC would unbind them.
constexpr int kFunction = METH_FASTCALL | METH_KEYWORDS;

// The order here has no effect: `module_functions` picks records by name, following
// `kFunctionOrder`. A function added here must be named there too, or it is not registered.
const PyMethodDef kSparseFunctions[] = {
    {"spmv", DRAVENT_FASTCALL(py_spmv), kFunction, "spmv(a, x)\n--\n\n"},
    {"spmv_many", DRAVENT_FASTCALL(py_spmv_many), kFunction, "spmv_many(a, x_batch)\n--\n\n"},
    {"spmm", DRAVENT_FASTCALL(py_spmm), kFunction, "spmm(a, b)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> sparse_matrix_methods() { return kSparseMethods; }
// The span includes the closing null record, so its size is one more than the number of
// attributes.
std::span<const PyGetSetDef> sparse_matrix_getsets() { return kSparseGetSets; }
std::span<const PyMethodDef> sparse_functions() { return kSparseFunctions; }

}  // namespace dravent_python
