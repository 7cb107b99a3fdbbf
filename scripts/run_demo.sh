#!/usr/bin/env bash
# Sets everything up, builds both modules and runs the example job. The demo
# needs only the modules (and their sibling libraries): the native tests and
# tools are left to the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh modules
PYTHONPATH="$(pwd)/build/lib" .venv/bin/python examples/demo.py "$@"
