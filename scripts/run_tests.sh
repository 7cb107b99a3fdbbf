#!/usr/bin/env bash
# Sets everything up, builds both modules and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
took=()
# stage NAME TITLE COMMAND...: runs one stage under a banner and notes its seconds under NAME.
stage() {
  local name=$1 title=$2 t
  shift 2
  echo "== $title"
  t=$(date +%s)
  "$@"
  took+=("$name $(( $(date +%s) - t )) s")
  echo "== $title: done in $(( $(date +%s) - t )) s"
}

stage set-up "set-up and build" bash scripts/setup.sh
stage native "native tests (CTest)" ctest --test-dir build --output-on-failure --timeout 300 -j"${DRAVIK_JOBS:-$(nproc)}"
stage fuzzing "fuzzing the file parsers briefly" bash fuzz/run_fuzz.sh
stage pytest "Python tests (pytest)" .venv/bin/python -m pytest -q tests/python

summary=$(printf '%s, ' "${took[@]}")
echo "== all tests passed in $(( $(date +%s) - start )) s (${summary%, })"
