#!/usr/bin/env bash
# Installs what is missing, builds the desktop app and the agent, and starts
# them (scripts/launch.sh): with a display the desktop app, which starts the
# freshly built agent itself when a page first needs it; without one the
# agent alone on 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build=${LUMARIS_BUILD:-$here/build-release}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j "$(nproc)" --target ostrel-desktop ostrel-agent >&2
exec "$here/scripts/launch.sh" "$build"
