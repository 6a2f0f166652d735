#pragma once
// Seeded arrays of uniformly and normally distributed f32 values on the host. Each
// call runs its own generator from its seed, so one seed gives the same values on
// every backend; nothing is shared between calls except the normal sampler's tables.
// Samples are drawn in row-major order: a [rows, cols] request equals the vector
// request of rows*cols elements with the same seed, element for element.
#include <array>
#include <cstdint>

#include "nusk/array.hpp"
#include "nusk/error.hpp"

namespace nusk_ops::application::random {

// Values in [low, high). `InvalidInput` unless low < high with a finite f32 span,
// checked before anything is allocated (also for n = 0). A shape that cannot be
// allocated throws std::bad_alloc.
nusk::Result<nusk::OwnedArray1> random_uniform_vector(std::uint64_t n, float low, float high, std::uint64_t seed);
nusk::Result<nusk::OwnedArray2> random_uniform_matrix(std::array<std::uint64_t, 2> shape, float low, float high,
                                                      std::uint64_t seed);

// Values mean + std_dev * z, z standard normal; a product beyond the f32 range gives
// +-inf. `InvalidInput` unless mean is finite and std_dev finite and > 0.
nusk::Result<nusk::OwnedArray1> random_normal_vector(std::uint64_t n, float mean, float std_dev, std::uint64_t seed);
nusk::Result<nusk::OwnedArray2> random_normal_matrix(std::array<std::uint64_t, 2> shape, float mean, float std_dev,
                                                     std::uint64_t seed);

}  // namespace nusk_ops::application::random
