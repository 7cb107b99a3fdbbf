#!/usr/bin/env bash
# Builds the parser fuzzers (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one briefly from a small seed
# corpus.
#
#   fuzz/run_fuzz.sh                 # FUZZ_TIME seconds per harness (default 15)
#   fuzz/run_fuzz.sh vorn svmlight   # only these harnesses
#   FUZZ_TIME=300 fuzz/run_fuzz.sh   # longer runs
#   FUZZ_OUT=/tmp/fz fuzz/run_fuzz.sh
#
# A harness is fuzz/fuzz_<name>.cpp. A line "// fuzz-sources: a.cpp b.cpp"
# in it names the project sources (relative to the repository root) it links;
# "// fuzz-flags: ..." adds compiler flags. Seeds come from fuzz/seeds/<name>/
# when that directory exists, and from the generated corpora below; a
# dictionary of tokens (libFuzzer -dict) from fuzz/fuzz_<name>.dict.
#
# Objects are kept between runs in $FUZZ_OBJ (default build/fuzz-obj, beside
# the main build) and compiled through ccache when it is installed, with as
# many jobs at once as the main build (DRAVIK_JOBS, else nproc): a run
# recompiles only what changed, and a fresh clone compiles from the cache,
# wherever it lies (ccache sees the repository's paths relative to it).
# The build and the fuzzing report their seconds apart.
#
# Exits non-zero when a harness fails to build or finds a crash, leak or
# broken invariant (the reproducer is left in $FUZZ_OUT/artifacts).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
TIME="${FUZZ_TIME:-15}"
OUT="${FUZZ_OUT:-$HERE/out}"

CXX="${FUZZ_CXX:-}"
if [ -z "$CXX" ]; then
  for c in clang++ clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then CXX="$c"; break; fi
  done
fi
if [ -z "$CXX" ]; then
  echo "run_fuzz.sh: clang++ with libFuzzer is needed (set FUZZ_CXX)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  HARNESSES=("$@")
else
  HARNESSES=()
  for f in "$HERE"/fuzz_*.cpp; do n=$(basename "$f" .cpp); HARNESSES+=("${n#fuzz_}"); done
fi

mkdir -p "$OUT/artifacts"
FLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fopenmp
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$HERE")

INCLUDES=(-I"$ROOT/src/include" -I"$ROOT/frontend" -I"$ROOT/graphfeatures" -I"$ROOT/cycleengine"
          -isystem /usr/include/eigen3)
FLAGS+=("${INCLUDES[@]}")

OBJ="${FUZZ_OBJ:-$ROOT/build/fuzz-obj}"
mkdir -p "$OBJ"
CCACHE=()
if command -v ccache >/dev/null 2>&1; then
  CCACHE=(ccache)
  source "$ROOT/scripts/ccache_env.sh"
  # Clones at other paths share the cache: ccache hashes the paths under the
  # base directory relative to the directory the compiles run in (the
  # repository's root, below), and the debug info names them relative to it.
  export CCACHE_BASEDIR="$ROOT"
  FLAGS+=(-fdebug-prefix-map="$ROOT"=.)
fi

JOBS="${DRAVIK_JOBS:-$(nproc)}"
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "run_fuzz.sh: DRAVIK_JOBS must be a positive number of jobs" >&2; exit 1; }
command -v ninja >/dev/null 2>&1 || { echo "run_fuzz.sh: ninja is needed (scripts/setup.sh installs it)" >&2; exit 1; }

# The harnesses are built by Ninja from a file written here: each object once,
# whichever harnesses link it, JOBS at a time; an object is remade when a file
# its depfile lists changed or its command did, and a failed compile or link
# fails the build. Harnesses with flags of their own keep their objects apart;
# the others share one object per source.
nj_path() { printf '%s' "$1" | sed 's/[$: ]/$&/g'; }  # a path in a build line
nj_args() { printf '%q ' "$@" | sed 's/\$/$$/g'; }     # shell words in a variable
NINJA_FILE="$OBJ/build.ninja"
declare -A planned=()
BINS=()
{
  echo "builddir = $(nj_path "$OBJ")"
  echo "launch = $(nj_args "${CCACHE[@]}")"
  echo "cxx = $(nj_args "$CXX")"
  echo "rule cxx"
  echo '  command = $launch $cxx $flags -MMD -MF $out.d -c $in -o $out'
  echo '  depfile = $out.d'
  echo '  deps = gcc'
  echo '  description = compiling $in'
  echo "rule link"
  echo '  command = $cxx $flags $in -o $out'
  echo '  description = linking $out'
  for h in "${HARNESSES[@]}"; do
    src="$HERE/fuzz_$h.cpp"
    [ -f "$src" ] || { echo "run_fuzz.sh: no harness $src" >&2; exit 1; }
    extra=()
    line=$(sed -n 's|^// fuzz-flags:||p' "$src" | head -n1)
    for d in $line; do extra+=("$d"); done
    dir="$OBJ/common"
    [ ${#extra[@]} -eq 0 ] || dir="$OBJ/fuzz_$h"
    flags=$(nj_args "${FLAGS[@]}" "${extra[@]}")
    objs=()
    line=$(sed -n 's|^// fuzz-sources:||p' "$src" | head -n1)
    for s in "$src" $(for d in $line; do echo "$ROOT/$d"; done); do
      o="$dir/$(echo "${s#"$ROOT"/}" | tr '/' '_').o"
      objs+=("$(nj_path "$o")")
      [ -z "${planned[$o]:-}" ] || continue
      planned[$o]=1
      printf 'build %s: cxx %s\n  flags = %s\n' "$(nj_path "$o")" "$(nj_path "$s")" "$flags"
    done
    BINS+=("$OUT/fuzz_$h")
    printf 'build %s: link %s\n  flags = %s\n' "$(nj_path "$OUT/fuzz_$h")" "${objs[*]}" "$flags"
  done
} > "$NINJA_FILE"

t_build=$(date +%s)
echo "== building ${#HARNESSES[@]} fuzzers (${#planned[@]} objects) with $JOBS jobs"
if ! (cd "$ROOT" && ninja -f "$NINJA_FILE" -j "$JOBS" "${BINS[@]}"); then
  echo "run_fuzz.sh: the fuzzers could not be built" >&2
  exit 1
fi
echo "== fuzzers built in $(( $(date +%s) - t_build )) s"
status=0

# ---- seed corpora (fresh each run)
seed() { printf "$2" > "$1"; }
u32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
ONE='\x00\x00\x80\x3f'; MONE='\x00\x00\x80\xbf'; TWO='\x00\x00\x00\x40'; ZERO='\x00\x00\x00\x00'

V="$OUT/corpus_vorn"; rm -rf "$V"; mkdir -p "$V"
# Leading byte = chunk selector. Dense 2 x 3, plain and transposed.
seed "$V/dense"    "\x01$(u32 0)\x00$(u32 2)$(u32 3)${ONE}${MONE}${ONE}${ZERO}${TWO}${ZERO}${TWO}${ONE}"
seed "$V/dense_t"  "\x02$(u32 0)\x01$(u32 2)$(u32 3)${ONE}${MONE}${ONE}${ZERO}${ZERO}${TWO}${TWO}${ONE}"
# Sparse 2 x 3: counts {2, 1}, indices {0, 2, 1}.
seed "$V/sparse"   "\x01$(u32 1)\x00$(u32 2)$(u32 3)$(u32 2)$(u32 1)${ONE}${MONE}$(u32 0)$(u32 2)$(u32 1)${ONE}${TWO}${MONE}"
seed "$V/sparse_t" "\x02$(u32 1)\x01$(u32 2)$(u32 3)$(u32 1)$(u32 1)$(u32 1)${ONE}${MONE}$(u32 0)$(u32 1)$(u32 0)${ONE}${TWO}${MONE}"
seed "$V/l2"       "\x01$(u32 2)\x00$(u32 2)$(u32 3)$(u32 2)$(u32 1)${ONE}${MONE}$(u32 0)$(u32 2)$(u32 1)"
seed "$V/l2_t"     "\x00$(u32 2)\x01$(u32 2)$(u32 3)$(u32 0)$(u32 2)$(u32 0)${ONE}${MONE}$(u32 0)$(u32 1)"

S="$OUT/corpus_svmlight"; rm -rf "$S"; mkdir -p "$S"
# Two leading bytes = chunk selector, feature count.
seed "$S/two_lines" '\x01\x00''1 3:0.5 7:2\n-1 1:1\n'
seed "$S/mixed"     '\x04\x03''+1 3:0.5   7:2e0\n\n-1 1:1\t2:-0.125\n2\n0 2:-3.25 5:1e-3\r\n-7.5e-1 6:+4'
seed "$S/label"     '\x02\x00''1 1:1\n1\n'
seed "$S/bad"       '\x03\x01''1 0:1\nx 1:1\n1 2\n'

# Committed seeds.
for h in "${HARNESSES[@]}"; do
  mkdir -p "$OUT/corpus_$h"
  if [ -d "$HERE/seeds/$h" ]; then cp -r "$HERE/seeds/$h/." "$OUT/corpus_$h/"; fi
done

t_run=$(date +%s)
for h in "${HARNESSES[@]}"; do
  echo "== running fuzz_$h for ${TIME}s"
  dict=()
  [ ! -f "$HERE/fuzz_$h.dict" ] || dict=(-dict="$HERE/fuzz_$h.dict")
  # The fuzzer's progress goes to a log; its tail is shown when it finds something.
  if "$OUT/fuzz_$h" "${dict[@]}" -max_total_time="$TIME" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$OUT/artifacts/${h}-" "$OUT/corpus_$h" >"$OUT/fuzz_$h.log" 2>&1; then
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$OUT/fuzz_$h.log" || true
  else
    tail -n 60 "$OUT/fuzz_$h.log" >&2
    echo "fuzz_$h FAILED (reproducers in $OUT/artifacts, log in $OUT/fuzz_$h.log)" >&2
    status=1
  fi
done
echo "== ${#HARNESSES[@]} fuzzers ran in $(( $(date +%s) - t_run )) s"
exit $status
