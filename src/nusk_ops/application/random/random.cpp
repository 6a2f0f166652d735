/*
 * Fills host arrays and caller-supplied views with seeded uniform or normal samples. The
 * generating functions build a sampler from their parameters and pass it to a wrapper that either
 * allocates the result or takes the caller's output, and both kinds end in fill. There a
 * contiguous output is written through a running pointer and other layouts by a checked strided
 * walk. The generator state lives within one fill and is threaded through its samples, so values
 * depend on the seed and the drawing order, not on strides.
 */
#include "nusk_ops/application/random/random.hpp"

#include <cmath>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "nusk_ops/application/matrix/packing.hpp"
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

  // Nothing to set up; it is here so the fill templates can call prepare on either sampler.
  void prepare() {}
  // A rejected draw still advances the state, so later samples move along by one word. With [0,
  // 1), a unit double of 1 - 2^-53 rounds to 1.0f and is rejected.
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
  // Null until prepare runs; operator() dereferences it, so prepare must come before the first
  // sample.
  const ZigguratTables* tables = nullptr;

  // Only a fill that draws at least one sample builds the tables.
  void prepare() { tables = &ziggurat_tables_once(); }
  float operator()(std::uint64_t& state) const {
    // One sample may take several generator steps, as the slow path of the ziggurat draws again,
    // so sample n need not come from word n.
    const float z = static_cast<float>(ziggurat_normal(*tables, state));
    const float scaled = z * std_dev;
    return scaled + mean;
  }
};

nusk::Result<UniformSampler> uniform_sampler(float low, float high) {
  const float span = high - low;
  // Written as !(low < high) so that NaN bounds fail too. Finite bounds are not enough: -3e38 and
  // 3e38 differ by 6e38, which is infinite as a float.
  if (!(low < high) || !std::isfinite(span))
    return nusk::fail(nusk::InvalidInput{fmt::format(
        "uniform interval [{0}, {1}) must satisfy low < high with a finite span", base::debug_float(low),
        base::debug_float(high))});
  return UniformSampler{low, high, span};
}

nusk::Result<NormalSampler> normal_sampler(float mean, float std_dev) {
  // Zero and negative deviations fail the last test; NaN and infinities fail the first two.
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
void require_allocatable(std::array<std::uint64_t, 2> shape) {
  std::uint64_t count = 0;
  // Without the overflow test [2^33, 2^31] would wrap to a count of 0 and be accepted.
  if (__builtin_mul_overflow(shape[0], shape[1], &count)) throw std::bad_alloc();
  require_allocatable(count);
}

// Contiguous run: one sample per element through a running pointer.
template <typename Sampler>
void fill_run(float* out, std::uint64_t count, Sampler& sampler, std::uint64_t seed) {
  // Leaves before prepare, so an empty request does not build the ziggurat tables.
  if (count == 0) return;
  sampler.prepare();
  std::uint64_t state = rng_initial_state(seed);
  for (float* const end = out + count; out != end; ++out) *out = sampler(state);
}

// With a single element the stride is never stepped, so any value counts as dense.
bool dense_order(const nusk::Layout1& l) { return l.shape[0] == 1 || l.strides[0] == 1; }
bool dense_order(const nusk::Layout2& l) { return nusk::layout2_is_c_contiguous(l); }

// Element count of an output that is one row-major run inside its storage, else nothing.
template <std::size_t N>
std::optional<std::uint64_t> contiguous_count(const nusk::StridedLayout<N>& l, std::uint64_t storage_len) {
  if (!dense_order(l)) return std::nullopt;
  auto count = nusk::checked_shape_product(l.shape);
  std::uint64_t end = 0;
  // Offset 2 with 6 elements needs a storage of at least 8. A failure here is no error yet: fill
  // falls through to output_check, which reports the cause.
  if (!count || __builtin_add_overflow(l.offset, *count, &end) || end > storage_len) return std::nullopt;
  return *count;
}

constexpr const char* kLabel = "random";

// The checks every writer of a caller's general output makes, with this writer's label.
template <std::size_t N>
nusk::Result<void> output_check(const nusk::StridedLayout<N>& l, std::uint64_t storage_len, bool shared_window) {
  return matrix::check_output_view(kLabel, l.shape, l.strides, l.offset, storage_len, shared_window);
}

// Writes one sample at a physical offset of the checked layout.
inline void store(float* data, std::uint64_t storage_len, std::int64_t offset, float value) {
  // The pointer carries no length, so each write is tested; the sign goes first because a negative
  // offset would turn into a huge unsigned number.
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= storage_len)
    base::stop("invariant: random output element lies inside its storage");
  data[offset] = value;
}

// A run of n elements from `offset` in steps of `stride`, the next n samples.
template <typename Sampler>
void fill_strided(float* data, std::uint64_t storage_len, std::int64_t offset, std::int64_t stride, std::uint64_t n,
                  Sampler& sampler, std::uint64_t& state) {
  // The state belongs to the caller, so successive rows continue a single sample sequence. Offset
  // 4, stride -2 and n = 3 write 4, 2 and 0, and -2 is not computed.
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k != 0) offset += stride;  // only offsets that are written are formed
    store(data, storage_len, offset, sampler(state));
  }
}

template <typename Sampler>
nusk::Result<void> fill(float* data, std::uint64_t storage_len, const nusk::Layout1& l, bool shared_window,
                        Sampler& sampler, std::uint64_t seed) {
  // The fast path needs no injectivity test, since consecutive offsets are distinct. shared_window
  // is read only on the path below.
  if (auto n = contiguous_count(l, storage_len)) {
    fill_run(data + l.offset, *n, sampler, seed);
    return {};
  }
  if (auto r = output_check(l, storage_len, shared_window); !r) return r;
  // Element 0 does not exist here, so its offset must not be asked for.
  if (l.shape[0] == 0) return {};
  auto start = nusk::layout_physical_offset(l, {0});
  if (!start) return nusk::fail(std::move(start.error()));
  sampler.prepare();
  // Seeded exactly as in fill_run, so a strided output gets the same samples as a contiguous one.
  std::uint64_t state = rng_initial_state(seed);
  fill_strided(data, storage_len, static_cast<std::int64_t>(*start), l.strides[0], l.shape[0], sampler, state);
  return {};
}

template <typename Sampler>
nusk::Result<void> fill(const nusk::ArrayViewMut& out, Sampler& sampler, std::uint64_t seed) {
  const nusk::Layout2& l = out.layout;
  if (auto n = contiguous_count(l, out.storage_len)) {
    fill_run(out.data + l.offset, *n, sampler, seed);
    return {};
  }
  if (auto r = output_check(l, out.storage_len, out.shared_window); !r) return r;
  auto count = nusk::checked_shape_product(l.shape);
  if (!count) return nusk::fail(std::move(count.error()));
  // Shape [3, 0] has rows but no element (row, 0), so it must leave before the loop asks for row
  // starts.
  if (*count == 0) return {};
  sampler.prepare();
  std::uint64_t state = rng_initial_state(seed);
  // Rows are outermost whatever the strides: in a 2x3 output row 1 gets the fourth to sixth
  // samples, even if its storage is column-major.
  for (std::uint64_t row = 0; row < l.shape[0]; ++row) {
    auto start = nusk::layout_physical_offset(l, {row, 0});
    if (!start) return nusk::fail(std::move(start.error()));
    fill_strided(out.data, out.storage_len, static_cast<std::int64_t>(*start), l.strides[1], l.shape[1], sampler,
                 state);
  }
  return {};
}

template <typename Sampler>
nusk::Result<nusk::OwnedArray1> vector_of(nusk::Result<Sampler> sampler, std::uint64_t n, std::uint64_t seed) {
  // Bad parameters win over a bad size: they are reported before any memory is considered.
  if (!sampler) return nusk::fail(std::move(sampler.error()));
  require_allocatable(n);
  nusk::OwnedArray1 out = nusk::array1_zeros(n);
  if (auto r = fill(out.data.data(), out.data.size(), out.layout, false, *sampler, seed); !r)
    return nusk::fail(std::move(r.error()));
  return out;
}

template <typename Sampler>
nusk::Result<nusk::OwnedArray2> matrix_of(nusk::Result<Sampler> sampler, std::array<std::uint64_t, 2> shape,
                                          std::uint64_t seed) {
  if (!sampler) return nusk::fail(std::move(sampler.error()));
  // Comes before the layout test, so [2^40, 2^40] throws bad_alloc instead of returning a layout
  // error.
  require_allocatable(shape);
  // An empty shape such as [0, 2^63] holds nothing but has no row-major layout: the
  // caller's shape, so its refusal is an ordinary error.
  if (auto layout = nusk::layout2_c_contiguous(shape); !layout) return nusk::fail(std::move(layout.error()));
  nusk::OwnedArray2 out = nusk::array2_zeros(shape);
  if (auto r = fill(nusk::array2_view_mut(out), *sampler, seed); !r) return nusk::fail(std::move(r.error()));
  return out;
}

template <typename Sampler>
nusk::Result<void> fill_view(nusk::Result<Sampler> sampler, const nusk::ArrayViewMut& out, std::uint64_t seed) {
  // The sampler's error is returned before the view is examined, even if the output would be
  // refused too.
  if (!sampler) return nusk::fail(std::move(sampler.error()));
  return fill(out, *sampler, seed);
}

template <typename Sampler>
nusk::Result<void> fill_view_1d(nusk::Result<Sampler> sampler, std::span<float> storage, const nusk::Layout1& layout,
                                bool shared_window, std::uint64_t seed) {
  if (!sampler) return nusk::fail(std::move(sampler.error()));
  return fill(storage.data(), storage.size(), layout, shared_window, *sampler, seed);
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

nusk::Result<void> random_fill_uniform(const nusk::ArrayViewMut& out, float low, float high, std::uint64_t seed) {
  return fill_view(uniform_sampler(low, high), out, seed);
}

nusk::Result<void> random_fill_normal(const nusk::ArrayViewMut& out, float mean, float std_dev, std::uint64_t seed) {
  return fill_view(normal_sampler(mean, std_dev), out, seed);
}

nusk::Result<void> random_fill_uniform_1d(std::span<float> storage, const nusk::Layout1& layout, bool shared_window,
                                          float low, float high, std::uint64_t seed) {
  return fill_view_1d(uniform_sampler(low, high), storage, layout, shared_window, seed);
}

nusk::Result<void> random_fill_normal_1d(std::span<float> storage, const nusk::Layout1& layout, bool shared_window,
                                         float mean, float std_dev, std::uint64_t seed) {
  return fill_view_1d(normal_sampler(mean, std_dev), storage, layout, shared_window, seed);
}

// Applies the checks of fill's general path without drawing or writing, and does so for contiguous
// layouts too.
nusk::Result<void> random_output_check_1d(const nusk::Layout1& layout, std::uint64_t storage_len, bool shared_window) {
  return output_check(layout, storage_len, shared_window);
}

nusk::Result<void> random_output_check_2d(const nusk::ArrayViewMut& out) {
  return output_check(out.layout, out.storage_len, out.shared_window);
}

}  // namespace nusk_ops::application::random
