#!/usr/bin/env bash
# Compressed predictions of 1 and 7 rows on one thread: this build against
# earlier revisions, in CPU time (fresh processes alternating, see
# bench_predict_batches.py --processes) and, with --callgrind, in
# instructions. Each revision is exported and built once (both modules
# only) under $DRAVIK_BENCH_BUILDS (default /tmp/dravik-bench-builds) with
# $DRAVIK_JOBS jobs (default 3); this worktree's build/ must be built.
#
#   bench/compressed_few_rows.sh                 # CPU-time table, both modules
#   bench/compressed_few_rows.sh --callgrind     # and the instruction counts
#   PROCESSES=20 REVISIONS="earlier=9d509f2" bench/compressed_few_rows.sh
#
# Revisions: earlier=9d509f2 (sums in the old order) and before=a1e213a (the
# in-order sums before the few-rows walks that only add).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DIR=${DRAVIK_BENCH_BUILDS:-/tmp/dravik-bench-builds}
JOBS=${DRAVIK_JOBS:-3}
PROCESSES=${PROCESSES:-12}
REVISIONS=${REVISIONS:-"earlier=9d509f2 before=a1e213a"}
MODELS=${MODELS:-booster-logloss:500:8,forest-binary:100,booster-mse:2000:4,forest-binary,forest-regression,forest-3class,booster-mse,booster-logloss,booster-softmax}
callgrind=0
[ "${1:-}" = "--callgrind" ] && callgrind=1
command -v nvcc >/dev/null || export PATH=/usr/local/cuda/bin:$PATH
source scripts/ccache_env.sh

builds=""
for item in $REVISIONS; do
  label=${item%%=*}
  rev=${item#*=}
  src="$DIR/$rev"
  if [ ! -f "$src/build/lib/libdravikcore_avx2.so" ] || [ ! -f "$src/build/lib/libdravikcore.so" ]; then
    echo "building $rev in $src ($JOBS jobs)" >&2
    rm -rf "$src"
    mkdir -p "$src"
    git archive "$rev" | tar -x -C "$src"
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython3_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
    cmake --build "$src/build" -j"$JOBS" --target dravikcore dravikcore_avx2 >/dev/null
  fi
  builds+="$label=$src/build/lib,"
done
builds+="after=$ROOT/build/lib"

args=(--kinds compressed --rows 1,7 --threads 1 --modules libdravikcore_avx2,libdravikcore --builds "$builds"
      --models "$MODELS")
.venv/bin/python bench/bench_predict_batches.py --processes "$PROCESSES" "${args[@]}"
if [ "$callgrind" = 1 ]; then
  .venv/bin/python bench/bench_predict_batches.py --callgrind "${args[@]}"
fi
