"""Fresh seeds for the stages that hold the module to its promises and invariances on matrices
nobody chose.

The base seed is drawn once a process from the system's random source, or read from
DRAVENT_SEED to replay a run; the pytest header prints it (conftest.py), so a failing run is
replayed with `DRAVENT_SEED=<n> scripts/test.sh` (or the pytest line alone). `seeds(stage, count)`
gives a stage its own seeds, derived from the base and the stage's name: stages draw
independently, and adding one moves none of the others. A failure names its draw's seed, which
then joins the fixed tests.
"""
import hashlib
import os
import secrets

ENV = "DRAVENT_SEED"
_base = None


def base_seed():
    global _base
    if _base is None:
        text = os.environ.get(ENV, "").strip()
        _base = int(text) if text else secrets.randbits(63)
    return _base


def seeds(stage, count):
    """`count` seeds for `stage`, each a non-negative int below 2^63 for np.random.default_rng."""
    digest = hashlib.sha256(f"{base_seed()}/{stage}".encode()).digest()
    start = int.from_bytes(digest[:8], "little") >> 1
    return [(start + i) % (1 << 63) for i in range(count)]


def header():
    return f"fresh seeds: {ENV}={base_seed()} (set it to replay this run's draws)"
