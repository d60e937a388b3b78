#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds, after replaying its kept regression inputs.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: cache client_state rpc_reply
# journal)
# The committed seed corpora under fuzz/corpus/ stay as they are; what a run adds goes to
# build-fuzz/corpus/. A crashing input is left in build-fuzz/artifacts/ and named in the
# output; keep it under fuzz/regressions/<target>/ once its fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(cache client_state rpc_reply journal)

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSONDREL_FUZZ=ON -DSONDREL_TESTS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target $(printf '%s_fuzzer ' "${targets[@]}") > /dev/null

status=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/${target}_fuzzer"
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts"
  log="$build/$target.log"
  mkdir -p "$corpus" "$artifacts"
  regressions=(fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ] && ! "$binary" "${regressions[@]}" > "$log" 2>&1; then
    echo "$target: a kept regression input fails again (see $log)"
    status=1
    continue
  fi
  # Standard error is closed for the inputs (the program's own messages); libFuzzer and the
  # sanitizers keep reporting.
  if "$binary" -max_total_time="$seconds" -close_fd_mask=2 -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$target-" "$corpus" "fuzz/corpus/$target" > "$log" 2>&1; then
    result="nothing found"
  else
    result="FAULT: $(grep -o "Test unit written to .*" "$log" | head -1 || true) (see $log)"
    status=1
  fi
  runs=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  ran=$(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | grep -Eo '[0-9]+ second' || true)
  echo "$target: ${ran:-$seconds second}s, ${runs:-0} inputs executed, $result"
done
exit $status
