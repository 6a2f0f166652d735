"""Checks of a build of the module that no single test suite makes: memory kept per call and
first-call cost of every operation family, a fixed corpus whose bits and float64 errors two
builds are compared on, and time per call. The CI memory test and scripts/compare.sh share
these modules; they import `pydravent` from whatever build is on the path, old or new."""
