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
# when that directory exists, and from the generated corpora below.
#
# Objects are kept between runs in $FUZZ_OBJ (default build/fuzz-obj, beside
# the main build) and compiled through ccache when it is installed, with as
# many jobs at once as the main build (DRAVIK_JOBS, else nproc): a run
# recompiles only what changed, and a fresh clone compiles from the cache.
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
if command -v ccache >/dev/null 2>&1; then CCACHE=(ccache); fi

# stale <target>: the target is missing, was made by another command (its
# .cmd file), or a file that its .d file lists is missing or newer.
stale() {
  local target=$1 cmd=$2 dep
  [ -f "$target" ] && [ -f "$target.cmd" ] && [ -f "$target.d" ] || return 0
  [ "$(cat "$target.cmd")" = "$cmd" ] || return 0
  for dep in $(sed -e ':a;N;$!ba;s/\\\n/ /g' "$target.d" | cut -d: -f2-); do
    { [ -e "$dep" ] && ! [ "$dep" -nt "$target" ]; } || return 0
  done
  return 1
}

JOBS="${DRAVIK_JOBS:-$(nproc)}"
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "run_fuzz.sh: DRAVIK_JOBS must be a positive number of jobs" >&2; exit 1; }
LOGS="$OBJ/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

# pool <name> <count> <job function>: runs the function with 0 .. count-1,
# JOBS at a time, each with its output in $LOGS/<name>-<i>.log. After a failure
# no further job starts; the running ones finish. Every output is shown after
# the last job ends, in job order, and the pool fails when a job did.
pool() {
  local name=$1 count=$2 fn=$3 i running=0 started=0 failed=0
  for ((i = 0; i < count; i++)); do
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    [ ! -e "$LOGS/$name.failed" ] || break
    ( if "$fn" "$i" >"$LOGS/$name-$i.log" 2>&1; then echo 0 >"$LOGS/$name-$i.rc"
      else echo $? >"$LOGS/$name-$i.rc"; touch "$LOGS/$name.failed"; fi ) &
    running=$((running + 1)); started=$((started + 1))
  done
  wait
  failed=0
  for ((i = 0; i < started; i++)); do
    [ ! -s "$LOGS/$name-$i.log" ] || cat "$LOGS/$name-$i.log" >&2
    if [ "$(cat "$LOGS/$name-$i.rc" 2>/dev/null)" != 0 ]; then
      echo "run_fuzz.sh: $("${name}_what" "$i") failed" >&2
      failed=1
    fi
  done
  [ "$started" -eq "$count" ] || echo "run_fuzz.sh: $((count - started)) of $count jobs not started after the failure" >&2
  return "$failed"
}

# The objects to compile, each once, whichever harnesses link it: object,
# source, the command that made it (its .cmd) and the flags, quoted.
declare -A planned=()
C_OBJ=(); C_SRC=(); C_CMD=(); C_ARGS=()
# plan_object <dir> <source> <flags...>: appends to objs the object of a
# source compiled with these flags, and plans its compile when it is stale.
# Harnesses with flags of their own keep their objects apart; the others share
# one object per source.
plan_object() {
  local dir=$1 src=$2; shift 2
  local o="$dir/$(echo "${src#"$ROOT"/}" | tr '/' '_').o"
  local cmd="$CXX $* -c $src"
  objs+=("$o")
  [ -z "${planned[$o]:-}" ] || return 0
  planned[$o]=1
  if stale "$o" "$cmd"; then
    C_OBJ+=("$o"); C_SRC+=("$src"); C_CMD+=("$cmd"); C_ARGS+=("$(printf '%q ' "$@")")
  fi
}
# A failed compile leaves no .cmd, so the object stays stale.
compile_what() { echo "compiling ${C_SRC[$1]#"$ROOT"/}"; }
compile() {
  local o=${C_OBJ[$1]} args
  eval "args=(${C_ARGS[$1]})"
  rm -f "$o.cmd"
  "${CCACHE[@]}" "$CXX" "${args[@]}" -MMD -MF "$o.d" -c "${C_SRC[$1]}" -o "$o" \
    && printf '%s' "${C_CMD[$1]}" > "$o.cmd"
}

# Harness h links the objects L_OBJS[h] (quoted) with the flags L_ARGS[h].
L_BIN=(); L_OBJS=(); L_ARGS=(); L_CMD=()
for h in "${HARNESSES[@]}"; do
  src="$HERE/fuzz_$h.cpp"
  [ -f "$src" ] || { echo "run_fuzz.sh: no harness $src" >&2; exit 1; }
  extra=()
  line=$(sed -n 's|^// fuzz-flags:||p' "$src" | head -n1)
  for d in $line; do extra+=("$d"); done
  dir="$OBJ/common"
  [ ${#extra[@]} -eq 0 ] || dir="$OBJ/fuzz_$h"
  mkdir -p "$dir"
  objs=()
  plan_object "$dir" "$src" "${FLAGS[@]}" "${extra[@]}"
  line=$(sed -n 's|^// fuzz-sources:||p' "$src" | head -n1)
  for d in $line; do plan_object "$dir" "$ROOT/$d" "${FLAGS[@]}" "${extra[@]}"; done
  L_BIN+=("$OUT/fuzz_$h")
  L_OBJS+=("$(printf '%q ' "${objs[@]}")")
  L_ARGS+=("$(printf '%q ' "${FLAGS[@]}" "${extra[@]}")")
  L_CMD+=("$CXX ${FLAGS[*]} ${extra[*]} ${objs[*]}")
done

t_build=$(date +%s)
echo "== building ${#HARNESSES[@]} fuzzers with $JOBS jobs: ${#C_OBJ[@]} of ${#planned[@]} objects to compile"
status=0
pool compile "${#C_OBJ[@]}" compile || status=1
if [ "$status" -eq 0 ]; then
  # Relinked when an object or the link command changed.
  R=()
  for i in "${!L_BIN[@]}"; do
    bin=${L_BIN[$i]}
    eval "objs=(${L_OBJS[$i]})"
    relink=0
    if [ ! -f "$bin" ] || [ "$(cat "$bin.cmd" 2>/dev/null)" != "${L_CMD[$i]}" ]; then relink=1; fi
    for o in "${objs[@]}"; do if [ "$o" -nt "$bin" ]; then relink=1; fi; done
    [ $relink -eq 0 ] || R+=("$i")
  done
  link_what() { echo "linking $(basename "${L_BIN[${R[$1]}]}")"; }
  link() {
    local i=${R[$1]} objs args
    eval "objs=(${L_OBJS[$i]}); args=(${L_ARGS[$i]})"
    rm -f "${L_BIN[$i]}.cmd"
    "$CXX" "${args[@]}" "${objs[@]}" -o "${L_BIN[$i]}" && printf '%s' "${L_CMD[$i]}" > "${L_BIN[$i]}.cmd"
  }
  echo "== linking ${#R[@]} of ${#L_BIN[@]} fuzzers"
  pool link "${#R[@]}" link || status=1
fi
echo "== fuzzers built in $(( $(date +%s) - t_build )) s"
[ "$status" -eq 0 ] || { echo "run_fuzz.sh: the fuzzers could not be built" >&2; exit 1; }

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
  # The fuzzer's progress goes to a log; its tail is shown when it finds something.
  if "$OUT/fuzz_$h" -max_total_time="$TIME" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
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
