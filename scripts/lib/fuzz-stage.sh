#!/usr/bin/env bash
# Usage: scripts/lib/fuzz-stage.sh [SECONDS]
# The fuzz stage of scripts/test --full: builds the libFuzzer targets of fuzz/ with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for
# SECONDS (default 30) from its corpus, as many side by side as there are cores. Fails on
# any finding: a crash, a broken property, a leak, a timeout or undefined behaviour. What
# a target found is left in build-fuzz/findings/<target>/, its log in build-fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/../.."

usage() { echo "usage: scripts/lib/fuzz-stage.sh [SECONDS]" >&2; exit 2; }
SECONDS_EACH="${1:-30}"
[[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || usage
[[ $# -le 1 ]] || usage

source scripts/lib/packages.sh
ensure_packages clang-14 libclang-rt-14-dev llvm-14

ROOT="$(pwd)"
BUILD="$ROOT/build-fuzz"
JOBS="$(nproc)"
TARGETS=(fuzz_request fuzz_action fuzz_changes fuzz_answer fuzz_webanswer)
# Inputs that log leave Qt's text layout caches a few allocations richer each time, which
# sets off libFuzzer's per-input leak check on nearly every fuzz_changes input and slows
# it sevenfold; LeakSanitizer still checks that target's whole run when it ends.
declare -A EXTRA=([fuzz_changes]="-detect_leaks=0")

cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTAVVIK_WERROR="${TAVVIK_WERROR:-OFF}"
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"

source scripts/lib/sanitizer-options.sh
export QT_QPA_PLATFORM=offscreen

run_target() {
  local target="$1"
  mkdir -p "$BUILD/corpus/$target" "$BUILD/findings/$target" "$BUILD/logs"
  # New inputs go to the first folder; the committed corpus is only read.
  # shellcheck disable=SC2086
  "$BUILD/$target" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$BUILD/findings/$target/" ${EXTRA[$target]:-} \
    "$BUILD/corpus/$target" "fuzz/corpus/$target" >"$BUILD/logs/$target.log" 2>&1
}

summary() {
  local target="$1" log="$BUILD/logs/$1.log"
  local runs final
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  final="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' || true)"
  echo "fuzz: $target: ${runs:-?} executions in ${SECONDS_EACH} s; ${final:-no final stats}"
}

declare -A PIDS=()
failed=()
finish_one() {
  local pid target status
  wait -n -p pid "${!PIDS[@]}" && status=0 || status=$?
  target="${PIDS[$pid]}"
  unset "PIDS[$pid]"
  summary "$target"
  if [[ "$status" != 0 ]]; then
    failed+=("$target")
    echo "fuzz: $target FAILED (exit $status); findings in $BUILD/findings/$target/:" >&2
    ls "$BUILD/findings/$target/" >&2 || true
    tail -n 60 "$BUILD/logs/$target.log" >&2
  fi
}

for target in "${TARGETS[@]}"; do
  while [[ ${#PIDS[@]} -ge $JOBS ]]; do finish_one; done
  run_target "$target" &
  PIDS[$!]="$target"
done
while [[ ${#PIDS[@]} -gt 0 ]]; do finish_one; done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz stage: ${#failed[@]} target(s) with findings: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz stage: ${#TARGETS[@]} targets, no findings"
