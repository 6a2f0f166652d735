// Random arrays: generated on the host from a seed, uploaded once. The same shape,
// parameters and seed give the same numbers on every backend and every call.
#include <array>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/alloc.hpp"
#include "dravent_python/binding/convert.hpp"
#include "dravent_python/binding/params.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/dispatch.hpp"
#include "nusk_ops/application/random/random.hpp"

namespace dravent_python {
namespace {

namespace rnd = nusk_ops::application::random;
using dravent_core::domain::Dispatch;

// Selects the generator and the error prefix. It also gives the two float parameters their
// meaning: low and high for Uniform, mean and std_dev for Normal.
enum class Distribution { Uniform, Normal };

// The returned text is a format string whose {0} is filled in by generator_error, so an edit has
// to keep that placeholder.
const char* failure_prefix(Distribution d) {
  return d == Distribution::Uniform ? "RNG uniform failed: {0}" : "RNG normal failed: {0}";
}

// fmt::runtime is needed because the format string is picked at run time and so cannot be checked
// at compile time.
AcceleratorError generator_error(Distribution d, const nusk::NuskError& e) {
  return Dispatch{fmt::format(fmt::runtime(failure_prefix(d)), nusk::to_string(e))};
}

// Refuses a shape the device cannot hold before the host array is allocated, so an
// impossible request fails at once instead of filling gigabytes of host memory.
AccelResult<void> check_random_size(const DeviceHandle& h, std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  bool overflow = false;
  // The flag is OR-ed so that an overflow stays recorded through later extents. [1000, 2000] gives
  // 2000000, while [2**33, 2**31] would be 2**64 and sets the flag.
  for (auto e : shape) overflow |= __builtin_mul_overflow(count, e, &count);
  // An empty count tells the check that the number of elements does not fit in 64 bits; the
  // wrapped product must not be passed on as if it were real.
  auto refusal = largest_buffer_refusal(h, fmt::format("RNG shape {0}", base::format_list(shape)),
                                        overflow ? std::nullopt : std::optional<std::uint64_t>(count));
  // A filled optional holds the refusal text, which becomes the message of the Dispatch error.
  if (refusal) return std::unexpected(AcceleratorError(Dispatch{std::move(*refusal)}));
  return {};
}

// Host generation for one distribution; 1-D or 2-D.
nusk::Result<std::vector<float>> generate(Distribution d, std::span<const std::uint64_t> shape, float p1, float p2,
                                          std::uint64_t seed) {
  // Rank 1 uses the vector generator; anything else falls through to the matrix path, which reads
  // shape[1]. Callers must therefore pass one or two extents, which dispatch_random ensures.
  if (shape.size() == 1) {
    auto r = d == Distribution::Uniform ? rnd::random_uniform_vector(shape[0], p1, p2, seed)
                                        : rnd::random_normal_vector(shape[0], p1, p2, seed);
    if (!r) return nusk::fail(std::move(r.error()));
    return std::move(r->data);
  }
  const std::array<std::uint64_t, 2> rc{shape[0], shape[1]};
  auto r = d == Distribution::Uniform ? rnd::random_uniform_matrix(rc, p1, p2, seed)
                                      : rnd::random_normal_matrix(rc, p1, p2, seed);
  if (!r) return nusk::fail(std::move(r.error()));
  return std::move(r->data);
}

// The materialisers of both backends: generate, then one upload with the default
// placement. The parameters are validated first (a zero-element draw allocates
// nothing), so a bad parameter is reported even for an impossible shape.
DispatchResult materialise(const DeviceHandle& h, Distribution d, std::span<const std::uint64_t> shape, float p1,
                           float p2, std::uint64_t seed) {
  // Probe with a rank-1 shape of zero elements, whatever the real rank, run only for its error.
  // Its empty values are dropped.
  const std::uint64_t none[] = {0};
  if (auto v = generate(d, none, p1, p2, seed); !v) return std::unexpected(generator_error(d, v.error()));
  // Has to come before the product below, which multiplies without an overflow check, and before
  // the real draw.
  if (auto ok = check_random_size(h, shape); !ok) return std::unexpected(std::move(ok.error()));
  std::uint64_t count = 1;
  for (auto e : shape) count *= e;  // checked above
  // The element count and size describe the memory the draw needs: [1000, 1000] is 1000000 floats
  // of 4 bytes, 4000000 bytes. The lambda then does the real generation.
  auto host = base::allocate_labelled(count, sizeof(float), "the random values",
                                      [&] { return generate(d, shape, p1, p2, seed); });
  if (!host) return std::unexpected(generator_error(d, host.error()));
  std::vector<float> values = std::move(*host);
  return upload_on_backend(h, values);
}

// Runs generation and upload with the GIL released, so nothing inside may touch Python objects.
// Failures travel back as values and random_body turns them into exceptions afterwards.
DispatchResult dispatch_random(DeviceHandle&& handle, std::vector<std::uint64_t>&& shape, std::uint64_t seed,
                               float p1, float p2, Distribution d) {
  return without_gil([&]() -> DispatchResult {
    // Moved into locals of the lambda, so the handle and the shape are also destroyed before the
    // lambda returns.
    DeviceHandle h = std::move(handle);
    std::vector<std::uint64_t> s = std::move(shape);
    // Guards generate, which assumes one or two extents. An empty shape has rank 0 and is refused
    // here as well.
    if (s.size() != 1 && s.size() != 2)
      return std::unexpected(
          AcceleratorError(Dispatch{fmt::format("RNG only supports 1D or 2D shapes, got rank {0}", s.size())}));
    return materialise(h, d, s, p1, p2, seed);
  });
}

// Common body of both entries. Arguments are converted in parameter order, so with several bad
// ones the first in the signature is reported.
PyObject* random_body(const binding::ParamSpec& spec, const char* p1_name, const char* p2_name, Distribution d,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One slot for each of the five parameters, in spec order: shape, the two floats, seed, device.
  // Both specs declare a count of 5, and the array has to grow with them.
  PyObject* bound[5];
  if (!binding::bind_fastcall(spec, args, nargs, kwnames, bound)) return nullptr;
  auto shape = binding::extract_u64_seq(bound[0], binding::kShapeLengths);
  if (!shape) return nullptr;
  auto p1 = binding::extract_f32(bound[1], p1_name);
  if (!p1) return nullptr;
  auto p2 = binding::extract_f32(bound[2], p2_name);
  if (!p2) return nullptr;
  auto seed = binding::extract_u64(bound[3], {"seed", "seed must be a non-negative integer, got "});
  if (!seed) return nullptr;
  PyDevice* dev = extract_device_ref(bound[4], "device");
  if (!dev) return nullptr;
  // The borrow lasts until the function returns, so it covers the dispatch, which gives up the
  // GIL, and the last use of device->handle.
  SharedBorrow device(dev);
  if (refuse_outside_owner(device->handle)) return nullptr;
  // dispatch_random consumes the shape it is given, so it gets a copy and the original is kept for
  // the resulting Array.
  std::vector<std::uint64_t> captured = *shape;
  auto result = dispatch_random(clone_handle(device->handle), std::move(captured), *seed, *p1, *p2, d);
  if (!result) return dispatch_error_to_python(result.error());
  return create_array_object(ArrayValue{clone_handle(device->handle), std::move(*shape), std::move(*result)});
}

// The names passed to random_body label conversion errors, so they have to match the second and
// third parameters of the spec.
PyObject* py_uniform_with_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "uniform_with_seed()", 5, "shape", "low", "high", "seed", "device");
  return random_body(kParams, "low", "high", Distribution::Uniform, args, nargs, kwnames);
}

PyObject* py_normal_with_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "normal_with_seed()", 5, "shape", "mean", "std_dev", "seed", "device");
  return random_body(kParams, "mean", "std_dev", Distribution::Normal, args, nargs, kwnames);
}

// Module functions are bound to the module (`__self__`); METH_STATIC would unbind them.
constexpr int kFunction = METH_FASTCALL | METH_KEYWORDS;

// The signatures repeat the parameter names of the DRAVENT_PARAMS lists by hand, so a renamed
// parameter has to be changed in both places.
const PyMethodDef kRandomFunctions[] = {
    {"uniform_with_seed", DRAVENT_FASTCALL(py_uniform_with_seed), kFunction,
     "uniform_with_seed(shape, low, high, seed, device)\n--\n\n"},
    {"normal_with_seed", DRAVENT_FASTCALL(py_normal_with_seed), kFunction,
     "normal_with_seed(shape, mean, std_dev, seed, device)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> random_functions() { return kRandomFunctions; }

}  // namespace dravent_python
