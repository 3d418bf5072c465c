#!/bin/sh
# Longer fuzz runs than the test suite's: every target for SECONDS (default
# 60) with a fresh seed (or SEED), from its corpus, in the build folder BUILD
# (default "build" in the source folder). A crash leaves its input in
# BUILD/fuzz/fuzz-crash-input and stops the script.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     targets: target query head json claims
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build}
targets=${*:-target query head json claims}
seed=${SEED:-$(date +%s)}
cmake --build "$build" -j3 --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)
cd "$build/fuzz"
for t in $targets; do
  max_len=4096
  [ "$t" = head ] && max_len=70000
  echo "fuzz_$t: $seconds s, seed $seed"
  "./fuzz_$t" --runs 18446744073709551615 --seconds "$seconds" --seed "$seed" --max-len "$max_len" \
    "$src/fuzz/corpus/$t"
done
