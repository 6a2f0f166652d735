/*
 * Checks the operands of a rank-2 axis reduction or scan and packs them into the block the kernels
 * read. Both validators take the same path: block width, axis, output shape, shared operand
 * checks, an early exit for an empty output, then packing. The first failed test decides the
 * error. `pack_layouts` fills the fields common to both plans, and each validator adds the last
 * two `offsets` slots itself.
 */
#include "dravent_core/domain/plan.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/format.hpp"

namespace dravent_core::domain {

namespace {

std::string shape_text(const nusk::Layout2& l) { return base::format_list(std::span<const std::uint64_t>(l.shape)); }

// Tests the extents one by one because their product could wrap: 2^32 by 2^32 is 0 in 64 bits.
bool has_elements(const nusk::Layout2& l) { return l.shape[0] != 0 && l.shape[1] != 0; }

// A dimension of extent 1 is never stepped along, so its stride may be anything.
bool has_zero_stride_aliasing(const nusk::Layout2& l) {
  // Shape {3, 4} with strides {0, 1} puts three rows on the same elements and is caught; shape {1,
  // 4} with the same strides is not.
  for (std::size_t d = 0; d < 2; ++d)
    if (l.shape[d] != 1 && l.strides[d] == 0) return true;
  return false;
}

// The checks the two plans share after their own shape test: aliasing, zero
// strides in a non-empty output, then both layouts against their storage.
AccelResult<void> check_operands(const nusk::Layout2& input, std::uint64_t input_len, const nusk::Layout2& output,
                                 std::uint64_t output_len, bool aliased, std::string_view what) {
  if (aliased) return fail(Dispatch{fmt::format("{} output buffer must not alias input buffer", what)});
  // An extent of 0 with stride 0 would count as aliasing, hence the element test first. The input
  // is not tested here, since reading one element repeatedly causes no conflicting writes.
  if (has_elements(output) && has_zero_stride_aliasing(output))
    return fail(Dispatch{fmt::format("{} output layout must not contain zero-stride aliasing", what)});
  // Both layouts are checked against storage even when the output is empty, because the validators
  // return "no work" only after this.
  if (auto r = nusk::check_layout_in_storage(input, input_len); !r) return fail(layout_rejected_error(r.error()));
  if (auto r = nusk::check_layout_in_storage(output, output_len); !r) return fail(layout_rejected_error(r.error()));
  return {};
}

// Narrows the eight layout fields, strides before offsets, into the block.
AccelResult<void> pack_layouts(const nusk::Layout2& input, const nusk::Layout2& output, AxisMetaBlock& m) {
  struct U {
    std::uint64_t v;
    const char* label;
    std::uint32_t* dst;
  };
  // Strides have their own row type because they are signed and narrow to i32.
  struct I {
    std::int64_t v;
    const char* label;
    std::int32_t* dst;
  };
  // The output shape is not packed: for a scan it equals the input's, and for a reduction it
  // follows from the input shape and the axis.
  const U shapes[] = {{input.shape[0], "input rows", &m.input_shape[0]},
                      {input.shape[1], "input columns", &m.input_shape[1]}};
  const I strides[] = {{input.strides[0], "input row stride", &m.input_strides[0]},
                       {input.strides[1], "input column stride", &m.input_strides[1]},
                       {output.strides[0], "output row stride", &m.output_strides[0]},
                       {output.strides[1], "output column stride", &m.output_strides[1]}};
  const U offsets[] = {{input.offset, "input offset", &m.offsets[0]}, {output.offset, "output offset", &m.offsets[1]}};
  // Fields narrow in a fixed order, so the first that does not fit names the error. By then `m`
  // may be partly written; both callers drop the plan on failure.
  for (const auto& f : shapes) {
    auto r = narrow_to_u32(f.v, f.label);
    if (!r) return fail(std::move(r.error()));
    *f.dst = *r;
  }
  for (const auto& f : strides) {
    auto r = narrow_to_i32(f.v, f.label);
    if (!r) return fail(std::move(r.error()));
    *f.dst = *r;
  }
  for (const auto& f : offsets) {
    auto r = narrow_to_u32(f.v, f.label);
    if (!r) return fail(std::move(r.error()));
    *f.dst = *r;
  }
  // Keeps bytes 24 to 31 at zero whatever the caller's block held.
  m._pre_offsets_pad[0] = 0;
  m._pre_offsets_pad[1] = 0;
  return {};
}

}  // namespace

std::array<std::byte, kAxisMetaBytes> meta_bytes(const AxisMetaBlock& meta) {
  std::array<std::byte, kAxisMetaBytes> out;
  // Copies the object as it lies in memory, so the field order and offsets asserted in the header
  // are the kernel format. All bytes of `out` are overwritten, which is why it starts
  // uninitialised.
  std::memcpy(out.data(), &meta, kAxisMetaBytes);
  return out;
}

AccelResult<void> validate_reduction_block_width(std::uint32_t block_width) {
  // The shift and mask in the reduction's group count hold only for a power of two.
  if (!std::has_single_bit(block_width))
    return fail(Dispatch{fmt::format("reduction block width {0} must be a power of two", block_width)});
  return {};
}

AccelResult<std::optional<AxisReductionPlan>> validate_axis_reduction_plan(
    const nusk::Layout2& input, std::uint64_t input_len, const nusk::Layout2& output, std::uint64_t output_len,
    std::uint64_t axis, std::uint32_t block_width, bool output_aliases_input) {
  if (auto r = validate_reduction_block_width(block_width); !r) return fail(std::move(r.error()));
  // Must precede `expected[axis]`, which indexes a two-element array.
  if (axis > 1) return fail(Dispatch{fmt::format("axis {0} is out of bounds for rank-2 reduction", axis)});
  auto expected = input.shape;
  // The reduced axis stays with extent 1: input {3, 5} on axis 1 needs output {3, 1}. Input {3, 0}
  // needs {3, 1} as well, so an empty reduced axis is no error here; `require_nonempty_axis` is
  // the separate test for it.
  expected[axis] = 1;
  if (output.shape != expected)
    return fail(Dispatch{fmt::format("axis reduction output shape mismatch: input {0}, axis {1}, out {2}",
                                     shape_text(input), axis, shape_text(output))});
  if (auto r = check_operands(input, input_len, output, output_len, output_aliases_input, "axis reduction"); !r)
    return fail(std::move(r.error()));
  // A success without a plan: the caller has nothing to dispatch. Coming after the checks, it does
  // not hide bad arguments.
  if (!has_elements(output)) return std::nullopt;

  // One of the two output extents is 1, so this product cannot overflow.
  const std::uint64_t out_len = output.shape[0] * output.shape[1];
  const unsigned shift = static_cast<unsigned>(std::countr_zero(block_width));
  // Rounds up without adding to `out_len` first, which could overflow. With width 64, length 130
  // gives 2 + 1 = 3 groups and length 128 gives 2.
  const std::uint64_t groups = (out_len >> shift) + ((out_len & (block_width - 1u)) != 0 ? 1 : 0);
  // Makes the later cast to `workgroups` lossless. It limits the group count, not the length,
  // which is left to the narrowing below.
  if (groups > 0xFFFF'FFFFull)
    return fail(Dispatch{fmt::format("output length {0} exceeds u32 workgroup range", out_len)});

  AxisReductionPlan plan{};
  if (auto r = pack_layouts(input, output, plan.meta); !r) return fail(std::move(r.error()));
  auto ax = narrow_to_u32(axis, "axis");
  if (!ax) return fail(std::move(ax.error()));
  auto len = narrow_to_u32(out_len, "output length");
  if (!len) return fail(std::move(len.error()));
  plan.meta.offsets[2] = *ax;
  plan.meta.offsets[3] = *len;
  plan.workgroups = static_cast<std::uint32_t>(groups);
  return plan;
}

AccelResult<std::optional<AxisScanPlan>> validate_scan_plan(const nusk::Layout2& input, std::uint64_t input_len,
                                                            const nusk::Layout2& output, std::uint64_t output_len,
                                                            std::uint64_t axis, bool reverse,
                                                            std::uint32_t block_width, bool output_aliases_input) {
  if (!std::has_single_bit(block_width))
    return fail(Dispatch{fmt::format("scan block width {0} must be a power of two", block_width)});
  if (axis > 1) return fail(Dispatch{fmt::format("scan axis {0} is out of bounds for rank-2 scan", axis)});
  // A scan keeps one result per input element, so no axis shrinks.
  if (output.shape != input.shape)
    return fail(
        Dispatch{fmt::format("scan output shape mismatch: input {0}, out {1}", shape_text(input), shape_text(output))});
  if (auto r = check_operands(input, input_len, output, output_len, output_aliases_input, "scan"); !r)
    return fail(std::move(r.error()));
  if (!has_elements(output)) return std::nullopt;

  AxisScanPlan plan{};
  if (auto r = pack_layouts(input, output, plan.meta); !r) return fail(std::move(r.error()));
  // Since `axis` is 0 or 1, adding 2 sets bit 1 alone: a reversed scan of axis 1 packs as 3.
  auto dir = narrow_to_u32(axis + (reverse ? 2u : 0u), "axis and direction");
  if (!dir) return fail(std::move(dir.error()));
  // `1 - axis` is the other axis, and cannot wrap after the bounds check. Input {3, 5} scanned
  // along axis 1 has 3 lines of 5 elements.
  auto lines = narrow_to_u32(input.shape[1 - axis], "scan line count");
  if (!lines) return fail(std::move(lines.error()));
  plan.meta.offsets[2] = *dir;
  plan.meta.offsets[3] = *lines;
  // Work is counted in lines, so `block_width` affects only the power-of-two test and is not
  // carried in the plan.
  plan.dispatch_count = *lines;
  return plan;
}

}  // namespace dravent_core::domain
