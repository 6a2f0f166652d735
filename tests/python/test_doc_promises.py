"""Every accuracy promise of README.md and docs/numerics.md, measured again on fresh seeds at
small sizes on both backends. The draws, the ratios and the thresholds are those of
bench/figures/promises.py, which measured the pages' figures over a thousand draws and more, and
the pages' tables of promises must state exactly its thresholds, so that a page, its test and
its measurement cannot drift apart. A failure names its draw's seed:
`bench/figures/promises.py --small --seeds SEED --families FAMILY` replays it."""
import pathlib
import re
import sys

import pytest

from fresh_seeds import seeds

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "figures"))
import promises  # noqa: E402

# Draws a family and backend on each run: about a minute on lavapipe and the stand-in together.
DRAWS = {"reductions": 3, "products": 4, "decompositions": 8, "symmetric": 8, "hessenberg": 12, "similarity": 6,
         "graded": 12}


@pytest.mark.parametrize("family", list(promises.FAMILIES))
def test_each_promise_holds_on_fresh_draws(family, device):
    broken = []
    for seed in seeds(f"promises {family}", DRAWS[family]):
        broken += [f"{name}: {ratio:.3g} > {limit:g} (seed {seed})"
                   for name, ratio, limit in promises.broken(promises.draw(family, seed, device, small=True))]
    assert not broken, f"{device.backend_name}: {broken}"


def _rows(page):
    """Table rows of a page as lists of cells."""
    text = (ROOT / page).read_text(encoding="utf-8")
    return [[c.strip().strip("`") for c in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.startswith("| ")]


@pytest.mark.parametrize("page", ["README.md", "docs/numerics.md"])
def test_pages_state_the_thresholds_the_tests_hold(page):
    """Each page's table of kinds gives each kind its threshold, and numerics.md's table of
    promises names every promise with its kind and threshold."""
    kinds = {r[0]: r[2] for r in _rows(page) if r[0] in promises.KINDS and len(r) >= 3}
    assert kinds == {k: f"{v.threshold:g}" for k, v in promises.KINDS.items()}
    if page.endswith("numerics.md"):
        stated = {r[0]: (r[1], r[2]) for r in _rows(page) if len(r) > 3 and re.sub(r"\\", "", r[0]) in promises.PROMISES}
        expected = {name: (p.kind, f"{promises.KINDS[p.kind].threshold:g}") for name, p in promises.PROMISES.items()}
        assert {re.sub(r"\\", "", k): v for k, v in stated.items()} == expected
