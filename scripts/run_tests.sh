#!/usr/bin/env bash
# Sets everything up, builds both modules and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/setup.sh
built=$(date +%s)
echo "== build ready in $((built - start)) s"

echo "== native tests (CTest)"
ctest --test-dir build --output-on-failure --timeout 300 -j"${DRAVIK_JOBS:-$(nproc)}"

echo "== fuzzing the file parsers briefly"
bash fuzz/run_fuzz.sh

echo "== Python tests (pytest)"
.venv/bin/python -m pytest -q tests/python

echo "== all tests passed in $(( $(date +%s) - start )) s"
