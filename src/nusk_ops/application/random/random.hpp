#pragma once
// Seeded arrays of uniformly and normally distributed f32 values on the host. Each
// call runs its own generator from its seed, so one seed gives the same values on
// every backend; nothing is shared between calls except the normal sampler's tables.
// Samples are drawn in row-major order: a [rows, cols] request equals the vector
// request of rows*cols elements with the same seed, element for element.
#include <array>
#include <cstdint>
#include <span>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/layout.hpp"
#include "nusk/view.hpp"

namespace nusk_ops::application::random {

// Values in [low, high). `InvalidInput` unless low < high with a finite f32 span,
// checked before anything is allocated (also for n = 0). A shape that cannot be
// allocated throws std::bad_alloc; a matrix shape that holds no element but has no
// row-major layout (an extent beyond the signed range) is the layout core's error.
nusk::Result<nusk::OwnedArray1> random_uniform_vector(std::uint64_t n, float low, float high, std::uint64_t seed);
nusk::Result<nusk::OwnedArray2> random_uniform_matrix(std::array<std::uint64_t, 2> shape, float low, float high,
                                                      std::uint64_t seed);

// Values mean + std_dev * z, z standard normal; a product beyond the f32 range gives
// +-inf. `InvalidInput` unless mean is finite and std_dev finite and > 0.
nusk::Result<nusk::OwnedArray1> random_normal_vector(std::uint64_t n, float mean, float std_dev, std::uint64_t seed);
nusk::Result<nusk::OwnedArray2> random_normal_matrix(std::array<std::uint64_t, 2> shape, float mean, float std_dev,
                                                     std::uint64_t seed);

// Fills of caller-supplied output views, samples drawn in row-major order whatever the
// strides. A contiguous output inside its storage is written through a running
// pointer. Any other output must pass random_output_check_* first: not a shared window
// ("random output must exclusively own its storage window ..."), inside its storage
// (the layout core's error), and injective ("random output layout must be injective
// (no aliasing)"). Parameters are checked first, with the texts of the entries above;
// on any error nothing is written.
nusk::Result<void> random_fill_uniform(const nusk::ArrayViewMut& out, float low, float high, std::uint64_t seed);
nusk::Result<void> random_fill_normal(const nusk::ArrayViewMut& out, float mean, float std_dev, std::uint64_t seed);
// Rank-1 outputs are given as their storage, layout and shared-window flag.
nusk::Result<void> random_fill_uniform_1d(std::span<float> storage, const nusk::Layout1& layout, bool shared_window,
                                          float low, float high, std::uint64_t seed);
nusk::Result<void> random_fill_normal_1d(std::span<float> storage, const nusk::Layout1& layout, bool shared_window,
                                         float mean, float std_dev, std::uint64_t seed);

nusk::Result<void> random_output_check_1d(const nusk::Layout1& layout, std::uint64_t storage_len, bool shared_window);
nusk::Result<void> random_output_check_2d(const nusk::ArrayViewMut& out);

}  // namespace nusk_ops::application::random
