"""The WebGPU reductions' and scans' order of operations, replayed in float32 with NumPy:
whatever kernels and passes carry the work, these are the additions (and min/max
combines) each result is made of, so the device's bits must equal these.

- A tree over 256 slots: slot l takes slot l + s for s = 128, 64, …, 1 (slot 0 ends
  with the result); empty slots hold the identity. Min and max count −0 < +0.
- Full reductions: while more than 65,536 values remain, each block of 256 consecutive
  values is one tree; then slot l of one tree folds values l, l + 256, … in order from
  the identity. The map reductions (norms, dot, trace) form the mapped values'
  block trees first (a sum's folded into +0), then fold the block results the same way.
- Along axis 1: slot l folds elements l, l + 256, … of a chunk of 262,144 from the
  identity, and the tree combines the slots; along axis 0 four slots fold rows
  r, r + 4, … of a chunk of 4,096 rows, combined as (s0 + s2) + (s1 + s3). A line of
  several chunks is reduced again over its chunk results. A mean divides in its last
  pass.
- Scans: a segment of 262,144 positions is cut into 256 runs of ⌈len / 256⌉; each run
  is a running sum from zero, and a run's values are added to the running sum (from
  zero) of the runs before it; a later segment adds the running sum of the segments'
  totals before it.
"""
import functools

import numpy as np

F32 = np.float32
LANES = 256
FINAL_LIMIT = LANES * LANES
AXIS1_CHUNK = LANES * 1024
AXIS0_ROWS = 4
AXIS0_CHUNK = AXIS0_ROWS * 1024
SCAN_SEGMENT = LANES * 1024

IDENTITY = {"sum": F32(0.0), "min": F32(np.inf), "max": F32(-np.inf)}


def quiet(replay):
    """∞ − ∞ and overflow are part of the replay, as on the device."""
    @functools.wraps(replay)
    def run(*args):
        with np.errstate(invalid="ignore", over="ignore"):
            return replay(*args)
    return run


def combine(op, lhs, rhs):
    """The kernels' combine: a NaN on either side wins, the left one first; zeros count
    −0 < +0 (equal values are ±0 or the same bits: their bits' OR is the minimum, their
    AND the maximum)."""
    if op == "sum":
        return (lhs + rhs).astype(F32)
    lhs, rhs = np.asarray(lhs, F32), np.asarray(rhs, F32)
    value = np.minimum(lhs, rhs) if op == "min" else np.maximum(lhs, rhs)
    bits = lhs.view(np.uint32) | rhs.view(np.uint32) if op == "min" else lhs.view(np.uint32) & rhs.view(np.uint32)
    value = np.where(lhs == rhs, bits.view(F32), value)
    return np.where(np.isnan(lhs), lhs, np.where(np.isnan(rhs), rhs, value)).astype(F32)


def tree(op, slots):
    """The tree over the last axis, slot l taking slot l + s. Slots past the last given
    one hold the identity: padding to the next power of two instead of to 256 changes
    nothing, since a slot is a fold from the identity (never −0 for a sum) and combining
    it with the identity returns it."""
    p = slots.astype(F32)
    width = 1 << max(0, (p.shape[-1] - 1).bit_length())
    if width != p.shape[-1]:
        pad = np.full(p.shape[:-1] + (width - p.shape[-1],), IDENTITY[op], F32)
        p = np.concatenate([p, pad], axis=-1)
    while p.shape[-1] > 1:
        half = p.shape[-1] // 2
        p = combine(op, p[..., :half], p[..., half:])
    return p[..., 0]


def strided_fold(op, lines, lanes):
    """Slot l of each line folds elements l, l + lanes, … in order from the identity
    (the slots a line reaches; the tree pads the rest)."""
    rows, length = lines.shape
    steps = -(-length // lanes)
    lanes = max(1, min(lanes, length))
    padded = np.full((rows, max(steps, 1) * lanes), IDENTITY[op], F32)
    padded[:, :length] = lines
    acc = np.full((rows, lanes), IDENTITY[op], F32)
    for k in range(max(steps, 1)):
        acc = combine(op, acc, padded[:, k * lanes:(k + 1) * lanes])
    return acc


def reduce_lines(op, lines, chunk, fold_lanes, finish, mean_len=None):
    """Reduces each row of `lines` ([count, length]): chunks of `chunk`, each folded into
    `fold_lanes` slots and finished by `finish`; several chunks are reduced again."""
    count, length = lines.shape
    inner = "sum" if op == "mean" else op
    chunks = max(1, -(-length // chunk))
    parts = np.stack([finish(inner, strided_fold(inner, lines[:, c * chunk:(c + 1) * chunk], fold_lanes))
                      for c in range(chunks)], axis=1)
    if chunks > 1:
        return reduce_lines(op, parts, chunk, fold_lanes, finish, mean_len)
    total = parts[:, 0]
    return (total / F32(mean_len)).astype(F32) if op == "mean" else total


@quiet
def axis_reduce(op, x, axis):
    """sum / min / max / mean of a 2-D float32 array along `axis`, as a 1-D result."""
    x = np.asarray(x, F32)
    length = x.shape[axis]
    if axis == 1:
        return reduce_lines(op, x, AXIS1_CHUNK, LANES, tree, length)
    # Four row slots per column, combined as (s0 + s2) + (s1 + s3).
    return reduce_lines(op, np.ascontiguousarray(x.T), AXIS0_CHUNK, AXIS0_ROWS, tree, length)


def final_pass(op, values):
    return tree(op, strided_fold(op, values[None, :], LANES))[0]


def block_trees(op, values):
    blocks = -(-values.size // LANES)
    padded = np.full(blocks * LANES, IDENTITY[op], F32)
    padded[:values.size] = values
    return tree(op, padded.reshape(blocks, LANES))


@quiet
def full_reduce(op, values):
    """sum / min / max of every value (n ≥ 1)."""
    m = np.asarray(values, F32).ravel()
    while m.size > FINAL_LIMIT:
        m = block_trees(op, m)
    return final_pass(op, m)


@quiet
def map_reduce(op, mapped):
    """A norm, dot or trace from its mapped values (n ≥ 1): block trees, a sum's each
    folded into +0, then their full reduction (one block needs none)."""
    partials = block_trees(op, np.asarray(mapped, F32).ravel())
    if op == "sum":
        partials = (F32(0.0) + partials).astype(F32)
    return partials[0] if partials.size == 1 else full_reduce(op, partials)


def scan_lines(lines):
    """Inclusive running sums of each row of `lines` ([count, length])."""
    lines = np.asarray(lines, F32)
    count, length = lines.shape
    out = np.empty_like(lines)
    totals = []
    for start in range(0, length, SCAN_SEGMENT):
        seg = lines[:, start:start + SCAN_SEGMENT]
        run = -(-seg.shape[1] // LANES)
        prefix = np.zeros(count, F32)
        for begin in range(0, seg.shape[1], run):
            acc = np.zeros(count, F32)
            for s in range(begin, min(begin + run, seg.shape[1])):
                acc = (acc + seg[:, s]).astype(F32)
                out[:, start + s] = (prefix + acc).astype(F32)
            prefix = (prefix + acc).astype(F32)
        totals.append(out[:, min(start + SCAN_SEGMENT, length) - 1])
    if len(totals) > 1:
        carries = scan_lines(np.stack(totals[:-1], axis=1))
        for g in range(1, len(totals)):
            begin = g * SCAN_SEGMENT
            out[:, begin:begin + SCAN_SEGMENT] = (carries[:, g - 1:g] + out[:, begin:begin + SCAN_SEGMENT]).astype(F32)
    return out


@quiet
def cumsum(x, axis):
    x = np.asarray(x, F32)
    return scan_lines(x) if axis == 1 else np.ascontiguousarray(scan_lines(np.ascontiguousarray(x.T)).T)
