#pragma once
// The dispatch frame: dispatchers release the interpreter lock, match the device's
// backend against every operand's, run one backend's operation and hand back a
// storage or an AcceleratorError. They never touch a Python object.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_vector.hpp"
#include "dravent_python/objects.hpp"

namespace dravent_python {

using DispatchResult = AccelResult<ArrayStorage>;

enum class Branch { Webgpu, Cuda };

// The Dispatch error carrying one of the fixed mixed-backend texts.
AcceleratorError backend_mismatch_error(std::string_view text);

// First, a device used outside the process that created it is refused (every
// dispatcher on existing arrays passes here before its first driver call). Then: device
// CUDA with every storage CUDA: the CUDA branch; device WebGPU with no CUDA storage:
// the WebGPU branch; anything else: `mismatch_text`. Operands made on another device
// of the same backend are refused too: their buffers are not valid here.
AccelResult<Branch> match_backends(const DeviceHandle& device, std::initializer_list<const ArrayStorage*> storages,
                                   std::string_view mismatch_text);

// RuntimeError with the error's text; returns nullptr.
PyObject* dispatch_error_to_python(const AcceleratorError& e);

// The first check of every entry that reaches a device, made as soon as the object
// carrying the device is in hand and before any size, shape or operand check: those may
// read the device's limits or compare it with other operands, and in a forked child
// the only true answer is that the device is not usable here. Outside the process that
// created the device: RuntimeError with `require_owning_process`'s text. True when
// refused, with the exception set.
bool refuse_outside_owner(const DeviceHandle& h);

// The largest buffer the device can hold, in bytes: WebGPU's max_buffer_size, CUDA's
// total memory.
std::uint64_t max_buffer_bytes(const DeviceHandle& h);

// "{subject} does not fit the device's largest buffer of {limit} bytes" when `elements`
// 4-byte elements need more (nullopt: a count past 64 bits); nothing when they fit.
std::optional<std::string> largest_buffer_refusal(const DeviceHandle& h, std::string_view subject,
                                                  std::optional<std::uint64_t> elements);

// A new WebGPU buffer of `elements` 4-byte elements past the device's largest buffer,
// refused before any host or device work: `subject` (the shape asked for) and the limit
// in bytes and elements, then the allocation's own words ("WGPU storage requires {0}
// padded bytes; enabled max_buffer_size={1}"), as an `Allocation` error. Nothing on CUDA,
// whose allocation reports its own limit, the device's memory.
AccelResult<void> check_new_buffer_fits(const DeviceHandle& h, std::string_view subject, std::uint64_t elements);

// A new Array on the receiver's device with `shape` and `storage`. Stops when the
// storage's element count disagrees with the shape: a backend fault must never turn
// into out-of-bounds reads later.
PyObject* array_from_result(const ArrayValue& receiver, std::vector<std::uint64_t> shape, ArrayStorage&& storage);

// The whole storage of an array on the host, downloaded with the lock released.
AccelResult<base::HostVector<float>> download_array(const ArrayValue& a);

// Runs `work` with the interpreter lock released; the lock is taken back on every exit.
template <typename F>
auto without_gil(F&& work) -> decltype(work()) {
  binding::GilRelease release;
  return work();
}

}  // namespace dravent_python
