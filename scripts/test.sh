#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build=${LUMARIS_TEST_BUILD:-$here/build-test}
jobs=${LUMARIS_JOBS:-$(nproc)}
# The test tree runs under AddressSanitizer and UndefinedBehaviorSanitizer:
# a report fails the test that caused it (cmake/sanitizers.cmake).
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DLUMARIS_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"
# The screen tests draw the terminal stream in a real terminal emulator,
# installed at its pinned version into the build tree.
mkdir -p "$build/terminal_emulator"
cp "$here/tests/terminal_emulator/package.json" "$here/tests/terminal_emulator/package-lock.json" \
  "$build/terminal_emulator/"
(cd "$build/terminal_emulator" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
# The real `claude` at the version the tests pin, installed into the build
# tree from the npm registry (never system-wide). The copied lock file marks a
# finished install, so an unchanged pin is not fetched again.
real_claude="$build/real-claude"
if ! cmp -s "$here/tests/real_claude/package-lock.json" "$real_claude/installed.lock"; then
  rm -rf "$real_claude"
  mkdir -p "$real_claude"
  cp "$here/tests/real_claude/package.json" "$here/tests/real_claude/package-lock.json" "$real_claude/"
  (cd "$real_claude" && npm ci --no-audit --no-fund --loglevel=error)
  HOME="$real_claude" "$real_claude/node_modules/.bin/claude" --version
  cp "$here/tests/real_claude/package-lock.json" "$real_claude/installed.lock"
fi
unset TMUX
cd "$build"
# Every failure counts: a test that passes only on a second run is a fault to
# find, not to hide.
ctest --output-on-failure -j "$jobs" --timeout 900
