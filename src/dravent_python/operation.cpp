/*
 * Supplies the non-template helpers around a dispatch: layouts are built from a shape before it,
 * buffers are taken out of their storage during it, and the outcome becomes a new Array or an
 * exception after it. Helpers that fail with a Python error set the exception themselves, so
 * callers just return nullptr.
 */
#include "dravent_python/operation.hpp"

#include "base/format.hpp"
#include "base/stop.hpp"
#include "nusk/array.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python {

const WgpuBuffer& wgpu_buffer(const ArrayStorage& s) {
  const auto* b = std::get_if<WgpuBuffer>(&s);
  DRAVENT_INVARIANT(b != nullptr);
  return *b;
}

// The storage holds a shared pointer, hence the double dereference; the reference is good only
// while some owner keeps that buffer alive.
const CudaBuffer<float>& cuda_buffer(const ArrayStorage& s) {
  const auto* b = std::get_if<SharedCudaBuffer>(&s);
  DRAVENT_INVARIANT(b != nullptr && *b != nullptr);
  return **b;
}

PyObject* array_result(const ArrayValue& receiver, std::vector<std::uint64_t> shape, DispatchResult&& result) {
  if (!result) return dispatch_error_to_python(result.error());
  return array_from_result(receiver, std::move(shape), std::move(*result));
}

std::string shape_text(std::span<const std::uint64_t> shape) { return base::format_list(shape); }

PyObject* raise_value_error(const std::string& text) {
  binding::set_error(PyExc_ValueError, text);
  return nullptr;
}

namespace {

template <std::size_t N>
std::optional<nusk::StridedLayout<N>> layout_or_raise(const std::array<std::uint64_t, N>& shape) {
  // The ValueError is already set when nullopt comes back, so callers must not raise another.
  auto layout = nusk::layout_c_contiguous<N>(shape);
  if (!layout) {
    raise_layout_error(layout.error());
    return std::nullopt;
  }
  return *layout;
}

}  // namespace

std::optional<nusk::Layout1> layout_of_1d(std::uint64_t n) { return layout_or_raise<1>({n}); }
std::optional<nusk::Layout2> layout_of_2d(std::uint64_t rows, std::uint64_t cols) {
  return layout_or_raise<2>({rows, cols});
}
std::optional<nusk::Layout3> layout_of_3d(std::uint64_t batch, std::uint64_t rows, std::uint64_t cols) {
  return layout_or_raise<3>({batch, rows, cols});
}

}  // namespace dravent_python
