#!/usr/bin/env bash
# Installs what the build needs (system packages, a Python 3.11 virtual
# environment with pinned requirements) and builds both modules.
#
#   scripts/setup.sh            # everything: modules, native tests, tools
#   scripts/setup.sh modules    # only the given build targets
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# One line as each stage starts, with the seconds of the slow ones when they end.
start=$(date +%s)
note() { echo "setup: $*"; }
since() { echo "$(( $(date +%s) - $1 )) s"; }

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v ccache >/dev/null || missing+=(ccache)
[ -f /usr/include/eigen3/Eigen/Dense ] || missing+=(libeigen3-dev)
[ -f /usr/include/rapidjson/document.h ] || missing+=(rapidjson-dev)
# clang's libFuzzer runtime for the parser fuzzers
command -v clang++ >/dev/null || missing+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || missing+=(libclang-rt-dev)
# LLVM OpenMP (omp.h for clang, libarcher for the ThreadSanitizer run of the cycle engine)
compgen -G "/usr/lib/llvm-*/lib/libarcher.so" >/dev/null || missing+=(libomp-dev)
# A Java runtime for the independent PMML consumer (JPMML) of the export tests
command -v java >/dev/null || missing+=(default-jre-headless)
PY=""
for cand in python3.11 python3; do
  if command -v "$cand" >/dev/null && "$cand" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
    PY=$(command -v "$cand"); break
  fi
done
[ -n "$PY" ] || missing+=(python3.11 python3.11-venv python3.11-dev)
if [ ${#missing[@]} -gt 0 ]; then
  t=$(date +%s)
  note "system packages: installing ${missing[*]} (apt-get)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # ccache only speeds up rebuilds and Java serves one test (skipped without
  # it); the rest is required.
  if apt-get install -y -qq "${missing[@]}"; then
    note "system packages: installed in $(since "$t")"
  else
    keep=()
    for p in "${missing[@]}"; do
      case "$p" in ccache|default-jre-headless) ;; *) keep+=("$p") ;; esac
    done
    [ ${#keep[@]} -eq 0 ] || apt-get install -y -qq "${keep[@]}"
    # Say what is there now, not what was asked for.
    without=()
    command -v ccache >/dev/null || without+=("ccache (no compiler cache: every build compiles everything)")
    command -v java >/dev/null || without+=("Java (the JPMML test is skipped)")
    note "system packages: the install failed; without the optional ccache and Java, installed ${keep[*]:-nothing} in $(since "$t")"
    for w in "${without[@]}"; do note "going on without $w"; done
  fi
  [ -n "$PY" ] || PY=$(command -v python3.11)
else
  note "system packages: all present"
fi
if ! command -v nvcc >/dev/null; then
  if [ -x /usr/local/cuda/bin/nvcc ]; then export PATH=/usr/local/cuda/bin:$PATH; else
    echo "setup: the CUDA toolkit (nvcc) is required to build the module" >&2; exit 1; fi
fi

t=$(date +%s)
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
  note "Python environment: creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi
note "Python packages: pip install -r requirements.txt into .venv (a minute or more the first time)"
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
note "Python environment: ready in $(since "$t")"

JOBS=${DRAVIK_JOBS:-$(nproc)}
note "configuring the build in build/ (CMake, Ninja)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
t=$(date +%s)
source scripts/ccache_env.sh
if ! command -v ccache >/dev/null; then cache="without ccache"
elif [ -n "${CCACHE_DISABLE+set}" ]; then cache="ccache disabled by CCACHE_DISABLE=$CCACHE_DISABLE"
else cache="through ccache"; fi
if [ $# -gt 0 ]; then what="$*"; targets=(--target "$@")
else what="both modules, the native tests and the tools"; targets=(); fi
note "building $what with $JOBS jobs ($cache; a first build takes minutes)"
cmake --build build -j"$JOBS" "${targets[@]}"
note "build: done in $(since "$t"); set-up in $(since "$start")"
