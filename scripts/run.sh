#!/usr/bin/env bash
# Installs what is missing and builds the desktop app and the agent. With a
# display (DISPLAY or WAYLAND_DISPLAY set) it starts the desktop app, which
# starts the freshly built agent itself when a page first needs it. Without
# one it runs the agent alone on 127.0.0.1 with a fresh secret and a data
# root under the home folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build=${LUMARIS_BUILD:-$here/build-release}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j "$(nproc)" --target ostrel-desktop ostrel-agent >&2

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  export LUMARIS_AGENT_BINARY="$build/agent/ostrel-agent"
  echo "starting the desktop app; its agent: $LUMARIS_AGENT_BINARY" >&2
  exec "$build/desktop/ostrel-desktop"
fi

echo "no display (DISPLAY and WAYLAND_DISPLAY are unset): running the agent alone" >&2
root=${OSTREL_AGENT_ROOT:-$HOME/.lumaris}
mkdir -p "$root"
secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
umask 077
printf '%s\n' "$secret" > "$root/agent-secret"
echo "data root:   $root" >&2
echo "secret file: $root/agent-secret (the key of the access tokens)" >&2
echo "log:         standard error below; the address line follows" >&2
export OSTREL_AGENT_SECRET="$secret" OSTREL_AGENT_ROOT="$root"
export HOST="${HOST:-127.0.0.1}" PORT="${PORT:-0}"
export OSTREL_TMUX_SOCKET="${OSTREL_TMUX_SOCKET:-lumaris}"
exec "$build/agent/ostrel-agent"
