"""Every accuracy promise of README.md and docs/numerics.md, measured again on fresh seeds at
small sizes on both backends. The draws, the ratios and the thresholds are those of
bench/figures/promises.py, which measured the pages' figures over a thousand draws and more, and
the pages' tables of promises must state exactly its thresholds, so that a page, its test and
its measurement cannot drift apart. A failure names its draw's seed:
`bench/figures/promises.py --small --seeds SEED --families FAMILY` replays it."""
import pathlib
import re
import sys

import numpy as np
import pytest

from fresh_seeds import seeds
from ops_support import under_address_sanitizer

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "figures"))
import promises  # noqa: E402

# Draws a family and backend on each run: under a minute on lavapipe and the stand-in together.
DRAWS = {"reductions": 50, "products": 120, "decompositions": 200, "symmetric": 200, "hessenberg": 300,
         "similarity": 150, "graded": 300, "det_sign": 400}
# The sanitizer stage runs this file for the module's memory, not its numbers: a tenth of the draws.
SHARE = 10 if under_address_sanitizer() else 1


@pytest.mark.parametrize("family", list(promises.FAMILIES))
def test_each_promise_holds_on_fresh_draws(family, device):
    broken = []
    for seed in seeds(f"promises {family}", DRAWS[family] // SHARE):
        broken += [f"{name}: {ratio:.3g} > {limit:g} (seed {seed})"
                   for name, ratio, limit in promises.broken(promises.draw(family, seed, device, small=True))]
    assert not broken, f"{device.backend_name}: {broken}"


# Graded bands with gaps whose eigenvalues come out wrong by far more than rounding (the largest
# error 14.8 on eigenvalues below 2.2 in magnitude, 1.73 and 0.12 on the other two), which is
# why the pages make no promise for that family: each must pass once `eigenvalues` is mended,
# and the band then joins the promises.
@pytest.mark.xfail(strict=True, reason="eigenvalues of some graded bands with gaps are wrong")
@pytest.mark.parametrize("band_seed", [642993205, 666291129, 2029118457])
def test_graded_bands_that_eigenvalues_gets_wrong(band_seed, device):
    import test_symmetric_and_balancing as tb

    band, b = tb.banded_with_gaps(band_seed)
    w, cos = promises.eigen_reference(b.astype(np.float64))
    ratio = promises.values_ratio(promises.pd.eigenvalues(promises.up(band, device)), w,
                                  np.linalg.norm(b.astype(np.float64), 2), cos)
    assert ratio <= promises.KINDS["values"].threshold


def _rows(page):
    """Table rows of a page as lists of cells."""
    text = (ROOT / page).read_text(encoding="utf-8")
    return [[c.strip().strip("`").replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line.strip().strip("|"))]
            for line in text.splitlines() if line.startswith("| ")]


@pytest.mark.parametrize("page", ["README.md", "docs/numerics.md"])
def test_pages_state_the_thresholds_the_tests_hold(page):
    """Each page's table of kinds gives each kind its threshold, and numerics.md's table of
    promises names every promise with its kind and threshold."""
    kinds = {r[0]: r[2] for r in _rows(page) if r[0] in promises.KINDS and len(r) >= 3}
    assert kinds == {k: f"{v.threshold:g}" for k, v in promises.KINDS.items()}
    if page.endswith("numerics.md"):
        stated = {r[0]: (r[1], r[2]) for r in _rows(page) if len(r) > 3 and r[0] in promises.PROMISES}
        expected = {name: (p.kind, f"{promises.KINDS[p.kind].threshold:g}" if p.promised else "none")
                    for name, p in promises.PROMISES.items()}
        assert stated == expected
