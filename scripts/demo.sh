#!/usr/bin/env bash
# Sets up like scripts/test.sh, installs pydravent into the virtual environment and
# runs a short example on the default device.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source "$ROOT/scripts/setup.sh"

stamp="$VENV/.pydravent-installed"
newest=$(find "$ROOT/src" "$ROOT/CMakeLists.txt" "$ROOT/cmake" "$ROOT/pyproject.toml" -type f -newer "$stamp" 2>/dev/null | head -n 1 || true)
if [ ! -f "$stamp" ] || [ -n "$newest" ]; then
  echo "demo: installing pydravent into $VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"
  touch "$stamp"
fi

# The Vulkan stack prints "error: XDG_RUNTIME_DIR is invalid or not set in the environment."
# for every device when the variable is missing (a machine without a desktop session); a
# private directory keeps the demo's output clean.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/dravent-runtime.XXXXXX")"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

cd /tmp
"$VENV/bin/python" "$ROOT/scripts/demo.py"
