#!/usr/bin/env bash
# Usage: scripts/lib/full-stages.sh
# The stages that scripts/test --full adds: the whole suite once under AddressSanitizer
# with UndefinedBehaviorSanitizer and once under ThreadSanitizer, then the fuzz targets
# (scripts/lib/fuzz-stage.sh). Run from the root.
set -euo pipefail
cd "$(dirname "$0")/../.."

JOBS="$(nproc)"
ROOT="$(pwd)"

run_stage() {
  local name="$1" sanitize="$2" start=$SECONDS
  echo "== stage: $name ==" >&2
  cmake -S . -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVVIK_SANITIZE="$sanitize"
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
