#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build=${LUMARIS_TEST_BUILD:-$here/build-test}
jobs=${LUMARIS_JOBS:-$(nproc)}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$jobs"
unset TMUX
cd "$build"
# A package binary that fails is run once more: several suites drive real tmux
# sessions with timing-based waits, which a loaded 2-core machine can stretch.
ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2
