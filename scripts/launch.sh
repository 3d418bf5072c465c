#!/usr/bin/env bash
# launch.sh BUILD: starts Lumaris from a build tree, as run.sh does once it
# has built. With a display (DISPLAY or WAYLAND_DISPLAY set) it becomes the
# desktop app. Without one it runs the agent alone on 127.0.0.1 and stays
# its parent: the agent's secret is written to ROOT/agent-secret only once
# the agent listens, and a second launch on the same data root, or beside an
# agent started otherwise (the desktop app's), leaves the running agent and
# its secret file alone.
set -euo pipefail
build=${1:?usage: launch.sh BUILD}

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  export LUMARIS_AGENT_BINARY="$build/agent/ostrel-agent"
  echo "starting the desktop app; its agent: $LUMARIS_AGENT_BINARY" >&2
  exec "$build/desktop/ostrel-desktop"
fi

echo "no display (DISPLAY and WAYLAND_DISPLAY are unset): running the agent alone" >&2
root=${OSTREL_AGENT_ROOT:-$HOME/.lumaris}
# Private only what is ours: the data root when we make it, the lock and the
# secret. Worktrees keep the user's own umask.
(umask 077 && mkdir -p "$root" && : >>"$root/agent.lock")
# One agent per data root: a second would share the first one's workspaces and
# tmux sessions, and its new secret file would lock the first one's clients out.
# The agent holds the root's lock itself, for its life, whoever started it; this
# look only says so before anything starts. It lets go of the lock before the
# agent starts: an agent that finds the root taken all the same (one started at
# this very moment) ends without an address line, so no secret is written.
exec 9>>"$root/agent.lock"
if ! flock -n 9; then
  echo "an agent is already running on $root: it keeps its secret file; stop it first" >&2
  exit 1
fi
exec 9>&-

secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
export HOST="${HOST:-127.0.0.1}" PORT="${PORT:-0}"
export OSTREL_TMUX_SOCKET="${OSTREL_TMUX_SOCKET:-lumaris}"
echo "data root:   $root" >&2
echo "log:         standard error below; the address line follows once it listens" >&2
# The secret reaches the agent's environment only (never exported here).
coproc AGENT { OSTREL_AGENT_SECRET=$secret OSTREL_AGENT_ROOT=$root exec "$build/agent/ostrel-agent"; }
agent_pid=$AGENT_PID
# Whatever ends this script ends the agent too (Ctrl-C reaches both anyway).
trap 'kill -TERM "$agent_pid" 2>/dev/null || true' INT TERM HUP

if IFS= read -r address <&"${AGENT[0]}"; then
  (umask 077 && printf '%s\n' "$secret" >"$root/agent-secret.tmp" &&
    mv -f "$root/agent-secret.tmp" "$root/agent-secret")
  echo "secret file: $root/agent-secret (the key of the access tokens)" >&2
  printf '%s\n' "$address"
fi
# A trapped signal ends the wait early; the agent's own end ends the loop.
while :; do
  wait "$agent_pid" && status=0 || status=$?
  kill -0 "$agent_pid" 2>/dev/null || break
done
exit "$status"
