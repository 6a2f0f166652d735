#pragma once
// What the decomposition functions share: the operand's rank and shape test with its
// dense layout, the frame of a dispatcher with one operand and a record result, the
// storages made from the records' buffers, and the tuples handed back to Python.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dravent_cuda/infrastructure/pinned.hpp"
#include "dravent_python/operation.hpp"

namespace dravent_python::decomposition {

// The operand as its Part sees it: rows × cols, read through a row-major layout.
struct MatrixOperand {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  nusk::Layout2 layout;
};

enum class Need { Matrix, Square };

// Rank 2, and square when asked, else ValueError `message`; then the dense row-major
// layout of the shape (ValueError with the layout error's text). nullopt with the
// exception set on failure.
std::optional<MatrixOperand> matrix_operand(const ArrayValue& a, Need need, const char* message);

// The frame of a decomposition dispatcher: the lock is released, the operand matched
// against the device with "array buffer belongs to a different backend", then the
// backend's entry runs on (device, buffer, layout) and, when it succeeds,
// `finish(device, record)` turns its record into the dispatcher's result. The record
// and the captured values are released before the lock comes back.
template <typename R, typename WebgpuEntry, typename CudaEntry, typename Finish>
AccelResult<R> dispatch_decomposition(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout,
                                      WebgpuEntry&& webgpu_entry, CudaEntry&& cuda_entry, Finish&& finish) {
  auto complete = [&](const auto& device, auto&& record) -> AccelResult<R> {
    if (!record) return std::unexpected(std::move(record.error()));
    return finish(device, *record);
  };
  return dispatch_captured(
      std::move(handle),
      [&](const DeviceHandle& device, const ArrayStorage& in) -> AccelResult<R> {
        auto branch = match_backends(device, {&in}, kBufferMismatch);
        if (!branch) return std::unexpected(std::move(branch.error()));
        if (*branch == Branch::Cuda) {
          const auto& dev = std::get<CudaDevice>(device);
          return complete(dev, cuda_entry(dev, cuda_buffer(in), layout));
        }
        const auto& ctx = std::get<WebgpuDeviceContext>(device);
        return complete(ctx, webgpu_entry(ctx, wgpu_buffer(in), layout));
      },
      std::move(storage));
}

// A backend's new buffer as the storage of a result.
inline ArrayStorage stored(WgpuBuffer&& buffer) { return ArrayStorage(std::move(buffer)); }
inline ArrayStorage stored(CudaBuffer<float>&& buffer) { return share_cuda_buffer(std::move(buffer)); }

template <std::size_t N>
using Storages = std::array<ArrayStorage, N>;

// The factors of a host round trip's record as result storages, in order. On WebGPU
// the record's buffers pass into the result; on CUDA each is copied on the device, a
// failed copy releasing the copies already made, and the record keeps (and later
// frees) its own.
template <typename... Buffers>
AccelResult<Storages<sizeof...(Buffers)>> hand_over(const WebgpuDeviceContext&, Buffers&... buffers) {
  return Storages<sizeof...(Buffers)>{stored(std::move(buffers))...};
}
template <typename... Buffers>
AccelResult<Storages<sizeof...(Buffers)>> hand_over(const CudaDevice& device, const Buffers&... buffers) {
  Storages<sizeof...(Buffers)> out;
  std::size_t made = 0;
  std::optional<AcceleratorError> error;
  auto copy_one = [&](const CudaBuffer<float>& b) {
    if (error) return;
    auto copy = dravent_cuda::infrastructure::cuda_clone_buffer(device, b);
    if (!copy) {
      error = std::move(copy.error());
      return;
    }
    out[made++] = ArrayStorage(std::move(*copy));
  };
  (copy_one(buffers), ...);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// A finish for entries that return the result's buffer itself.
inline constexpr auto kResultBuffer = [](const auto&, auto& buffer) -> AccelResult<ArrayStorage> {
  return stored(std::move(buffer));
};

// `make(storages)` over the storages `hand_over` gives, or its error.
template <typename R, typename Device, typename Make, typename... Buffers>
AccelResult<R> handed_over(const Device& device, Make&& make, Buffers&... buffers) {
  auto factors = hand_over(device, buffers...);
  if (!factors) return std::unexpected(std::move(factors.error()));
  return make(*factors);
}

// A packed n × n LU factor split on the device into unit-lower L, then U.
AccelResult<Storages<2>> split_packed_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& packed, std::uint64_t n);
AccelResult<Storages<2>> split_packed_lu(const CudaDevice& device, const CudaBuffer<float>& packed, std::uint64_t n);

// Two square factors of order n: (Q, T) of the Schur form, (Q, H) of the Hessenberg
// reduction.
struct MatrixPairDispatchResult {
  ArrayStorage first;
  ArrayStorage second;
  std::uint64_t n = 0;
};

template <typename Device, typename Buffer>
AccelResult<MatrixPairDispatchResult> matrix_pair(const Device& device, Buffer& first, Buffer& second,
                                                  std::uint64_t n) {
  return handed_over<MatrixPairDispatchResult>(
      device, [&](Storages<2>& f) { return MatrixPairDispatchResult{std::move(f[0]), std::move(f[1]), n}; }, first,
      second);
}

// The tuple of a MatrixPairDispatchResult, or RuntimeError with the dispatcher's error.
PyObject* matrix_pair_tuple(const ArrayValue& receiver, AccelResult<MatrixPairDispatchResult>&& result);

// The entry of a module function whose one parameter is the `Array` `a`.
template <const binding::ParamSpec& Spec, PyObject* (*Impl)(const ArrayValue&)>
PyObject* function_of_a(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_a(Spec, args, nargs, kwnames, Impl);
}

// One result array: its shape and its storage.
struct Factor {
  std::vector<std::uint64_t> shape;
  ArrayStorage storage;
};

// A tuple of new Arrays on the receiver's device, in order, followed by one list of
// ints per permutation. Everything made so far is released when a step fails.
PyObject* factors_tuple(const ArrayValue& receiver, std::initializer_list<Factor*> factors,
                        std::initializer_list<std::span<const std::uint64_t>> permutations = {});

}  // namespace dravent_python::decomposition
