#!/usr/bin/env bash
# A deeper fuzzing run than the test script's fixed budget, on request:
#
#   scripts/fuzz.sh MINUTES [TARGET ...]
#
# builds the libFuzzer targets as the test script does (clang++,
# AddressSanitizer and UndefinedBehaviorSanitizer, in $TESSARIN_BUILD_DIR/fuzz,
# build/check/fuzz by default) and runs every target, or only the named ones,
# for MINUTES minutes each with a fresh random seed. Each target starts from a
# copy of fuzz/corpus/<target>/ in $TESSARIN_BUILD_DIR/fuzz-deep/<target>/,
# which keeps what the run found for inspection (the seed corpus itself is
# never written). An input that breaks a target is kept under
# $TESSARIN_BUILD_DIR/fuzz-crashes/. Every target runs even after one fails;
# the exit status is 1 when any failed, 2 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh MINUTES [TARGET ...]" >&2
  exit 2
}

(($# >= 1)) || usage
minutes=$1
shift
[[ $minutes =~ ^[1-9][0-9]*$ ]] || usage

targets=("$@")
if ((${#targets[@]} == 0)); then
  for corpus in fuzz/corpus/*/; do
    targets+=("$(basename "$corpus")")
  done
fi
for target in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz.sh: no fuzz target '$target' (no fuzz/corpus/$target/)" >&2
    exit 2
  fi
done

jobs=$(nproc)
build=${TESSARIN_BUILD_DIR:-build/check}

cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSARIN_SANITIZE=ON -DTESSARIN_BUILD_FUZZERS=ON \
  -DTESSARIN_BUILD_TESTS=OFF -DTESSARIN_BUILD_BENCHMARKS=OFF -DTESSARIN_BUILD_TOOLS=OFF
cmake --build "$build/fuzz" --target tessarin_fuzzers -j "$jobs"

work="$PWD/$build/fuzz-deep"
crashes="$PWD/$build/fuzz-crashes"
mkdir -p "$work" "$crashes"
failed=()
for target in "${targets[@]}"; do
  rm -rf "${work:?}/$target"
  cp -R "fuzz/corpus/$target" "$work/$target"
  log="$work/$target.log"
  echo "== $target: $minutes min (log $log)"
  if "$build/fuzz/fuzz/$target" -max_total_time=$((minutes * 60)) \
    -artifact_prefix="$crashes/$target-" "$work/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  else
    tail -n 60 "$log"
    echo "fuzz target $target failed; the input is under $crashes"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "== failed: ${failed[*]}"
  exit 1
fi
echo "== no target failed"
