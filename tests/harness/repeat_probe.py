"""A probe of scripts/repeat.sh, which the sanitizer stage runs to show that the harness
still reports a failure, once and with the number of runs it showed in: the test fails,
the same way in every run, when REPEAT_PROBE=fail asks it to. Not part of the Python
suite (tests/python)."""
import os


def test_fails_when_asked():
    assert os.environ.get("REPEAT_PROBE") != "fail", "failing as asked"
