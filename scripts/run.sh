#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it on 127.0.0.1 with a
# fresh secret and a data root under the home folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build=${LUMARIS_BUILD:-$here/build-release}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j "$(nproc)" --target ostrel-agent >&2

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
