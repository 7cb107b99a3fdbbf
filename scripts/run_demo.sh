#!/usr/bin/env bash
# Sets everything up, builds both modules and runs the example job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONPATH="$(pwd)/build/lib" .venv/bin/python examples/demo.py "$@"
