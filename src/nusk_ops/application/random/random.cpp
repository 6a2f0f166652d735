#include "nusk_ops/application/random/random.hpp"

#include <cmath>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "nusk_ops/application/random/generator.hpp"
#include "nusk_ops/application/random/ziggurat.hpp"

namespace nusk_ops::application::random {
namespace {

// [low, high) with span = high - low rounded once. A draw that rounds onto high (or
// past it) is drawn again.
struct UniformSampler {
  float low;
  float high;
  float span;

  void prepare() {}
  float operator()(std::uint64_t& state) const {
    for (;;) {
      const float f = static_cast<float>(rng_unit_double(rng_step(state)));
      const float scaled = f * span;  // rounded before the sum, never fused
      const float t = scaled + low;
      if (t < high) return t;
    }
  }
};

struct NormalSampler {
  float mean;
  float std_dev;
  const ZigguratTables* tables = nullptr;

  // Only a fill that draws at least one sample builds the tables.
  void prepare() { tables = &ziggurat_tables_once(); }
  float operator()(std::uint64_t& state) const {
    const float z = static_cast<float>(ziggurat_normal(*tables, state));
    const float scaled = z * std_dev;
    return scaled + mean;
  }
};

nusk::Result<UniformSampler> uniform_sampler(float low, float high) {
  const float span = high - low;
  if (!(low < high) || !std::isfinite(span))
    return nusk::fail(nusk::InvalidInput{fmt::format("uniform interval [{0}, {1}) must satisfy low < high with a finite span",
                                                     base::debug_float(low), base::debug_float(high))});
  return UniformSampler{low, high, span};
}

nusk::Result<NormalSampler> normal_sampler(float mean, float std_dev) {
  if (!std::isfinite(mean) || !std::isfinite(std_dev) || !(std_dev > 0.0f))
    return nusk::fail(nusk::InvalidInput{
        fmt::format("normal distribution needs a finite mean and a finite positive std_dev, got mean {0}, std_dev {1}",
                    base::debug_float(mean), base::debug_float(std_dev))});
  return NormalSampler{mean, std_dev};
}

// An element count that no float vector can hold is memory we cannot have: refuse it
// the way a failed allocation is refused, before the constructor sees it.
void require_allocatable(std::uint64_t count) {
  if (count > std::vector<float>().max_size()) throw std::bad_alloc();
}
std::uint64_t allocatable_count(std::array<std::uint64_t, 2> shape) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(shape[0], shape[1], &count)) throw std::bad_alloc();
  require_allocatable(count);
  return count;
}

// Contiguous run: one sample per element through a running pointer.
template <typename Sampler>
void fill_run(float* out, std::uint64_t count, Sampler& sampler, std::uint64_t seed) {
  if (count == 0) return;
  sampler.prepare();
  std::uint64_t state = rng_initial_state(seed);
  for (float* const end = out + count; out != end; ++out) *out = sampler(state);
}

template <typename Sampler>
nusk::Result<nusk::OwnedArray1> vector_of(nusk::Result<Sampler> sampler, std::uint64_t n, std::uint64_t seed) {
  if (!sampler) return nusk::fail(std::move(sampler.error()));
  require_allocatable(n);
  nusk::OwnedArray1 out = nusk::array1_zeros(n);
  fill_run(out.data.data(), out.data.size(), *sampler, seed);
  return out;
}

template <typename Sampler>
nusk::Result<nusk::OwnedArray2> matrix_of(nusk::Result<Sampler> sampler, std::array<std::uint64_t, 2> shape,
                                          std::uint64_t seed) {
  if (!sampler) return nusk::fail(std::move(sampler.error()));
  allocatable_count(shape);
  nusk::OwnedArray2 out = nusk::array2_zeros(shape);
  fill_run(out.data.data(), out.data.size(), *sampler, seed);
  return out;
}

}  // namespace

nusk::Result<nusk::OwnedArray1> random_uniform_vector(std::uint64_t n, float low, float high, std::uint64_t seed) {
  return vector_of(uniform_sampler(low, high), n, seed);
}

nusk::Result<nusk::OwnedArray2> random_uniform_matrix(std::array<std::uint64_t, 2> shape, float low, float high,
                                                      std::uint64_t seed) {
  return matrix_of(uniform_sampler(low, high), shape, seed);
}

nusk::Result<nusk::OwnedArray1> random_normal_vector(std::uint64_t n, float mean, float std_dev, std::uint64_t seed) {
  return vector_of(normal_sampler(mean, std_dev), n, seed);
}

nusk::Result<nusk::OwnedArray2> random_normal_matrix(std::array<std::uint64_t, 2> shape, float mean, float std_dev,
                                                     std::uint64_t seed) {
  return matrix_of(normal_sampler(mean, std_dev), shape, seed);
}

}  // namespace nusk_ops::application::random
