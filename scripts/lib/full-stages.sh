#!/usr/bin/env bash
# Usage: scripts/lib/full-stages.sh
# The stages that scripts/test --full adds: clang-tidy over every source of the build in
# build/ (the checks of .clang-tidy; a finding fails it), the whole suite once under
# AddressSanitizer with UndefinedBehaviorSanitizer and once under ThreadSanitizer, then
# the fuzz targets (scripts/lib/fuzz-stage.sh). Run from the root. TAVVIK_WERROR=ON (as
# .ci/run sets it) makes every build fail on a compiler warning.
set -euo pipefail
cd "$(dirname "$0")/../.."

JOBS="$(nproc)"
ROOT="$(pwd)"
WERROR="${TAVVIK_WERROR:-OFF}"

source scripts/lib/packages.sh
ensure_packages

echo "== stage: tidy ==" >&2
start=$SECONDS
# The build that scripts/test made, brought up to date: its compile_commands.json names
# every source and its flags. Generated sources (build/) are not the tree's. Compiler
# warnings are the builds' to judge (with g++): clang's own stay warnings here.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVVIK_WERROR="$WERROR"
cmake --build build -j "$JOBS"
run-clang-tidy -p build -j "$JOBS" -quiet -extra-arg=-Wno-error "^$ROOT/(?!build)"
echo "== stage: tidy took $((SECONDS - start)) s ==" >&2

run_stage() {
  local name="$1" sanitize="$2" start=$SECONDS
  echo "== stage: $name ==" >&2
  cmake -S . -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVVIK_SANITIZE="$sanitize" \
    -DTAVVIK_WERROR="$WERROR"
  cmake --build "build-$name" -j "$JOBS"
  TAVVIK_BUILD_DIR="$ROOT/build-$name" \
    ctest --test-dir "build-$name" --output-on-failure -j "$JOBS" --timeout 600
  echo "== stage: $name took $((SECONDS - start)) s ==" >&2
}

# Threads and memory cost far more under a sanitizer: the fault tests scale their loads.
export TAVVIK_FAULT_SCALE=0.25

source scripts/lib/sanitizer-options.sh
run_stage asan address,undefined

# The longest history keeps the stacks of the functors handed to Qt's queue, which the
# suppressions match; with a shorter one a busy server loses them and stops on a report.
export TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=7"
run_stage tsan thread

echo "== stage: fuzz ==" >&2
start=$SECONDS
scripts/lib/fuzz-stage.sh
echo "== stage: fuzz took $((SECONDS - start)) s ==" >&2
