"""Seed sets and parallel draws for the figure scripts.

A seed set is written as ranges and single seeds, "0-99" or "0-99,1000-1099,7"; `parse` gives
the list and `label` the text a table's caption shows. `run_all(fn, items, jobs)` calls the
top-level function `fn` on each item in up to `jobs` worker processes (started fresh, never
forked: a device belongs to the process that made it) and returns the results in item order.
A worker opens each device it is asked for once (`device(name)`), so draws share it.
"""
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

_DEVICES = {}


def parse(text):
    seeds = []
    for part in str(text).split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            lo, hi = (int(x) for x in part.split("-"))
            seeds.extend(range(lo, hi + 1))
        else:
            seeds.append(int(part))
    return seeds


def label(seeds):
    """'0–99, 1000–1099': consecutive runs joined by an en dash."""
    runs, start, prev = [], None, None
    for s in seeds:
        if start is None:
            start = prev = s
        elif s == prev + 1:
            prev = s
        else:
            runs.append((start, prev))
            start = prev = s
    if start is not None:
        runs.append((start, prev))
    return ", ".join(f"{a}" if a == b else f"{a}–{b}" for a, b in runs)


def device(name):
    """This process's device of backend `name`, opened on first use."""
    if name not in _DEVICES:
        import pydravent as pd

        _DEVICES[name] = pd.Device(name)
    return _DEVICES[name]


def run_all(fn, items, jobs=1):
    items = list(items)
    if jobs <= 1 or len(items) <= 1:
        return [fn(x) for x in items]
    ctx = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=jobs, mp_context=ctx) as pool:
        return list(pool.map(fn, items, chunksize=1))


def worst(pairs):
    """(largest value, its seed) of (value, seed) pairs."""
    return max(pairs, key=lambda p: p[0])
