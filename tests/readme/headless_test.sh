#!/usr/bin/env bash
# headless_test.sh SOURCE BUILD: runs the README's headless session block as
# it stands against the built agent, started by scripts/launch.sh as run.sh
# starts it without a display, with the coding-agent stand-in as `claude`, a
# private tmux server, a temporary home and no git identity. Checks on the way
# what launch.sh promises: the secret file, one agent per data root, the
# desktop's hand-over, sessions that outlive the agent.
set -euo pipefail
src=$1 build=$2

tmp=$(mktemp -d)
socket=readme-test-$$
launcher=
cleanup() {
  if [ -n "$launcher" ]; then kill -TERM "$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true; fi
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket"  # kill-server leaves it
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Debian's python3 (with python3-websocket), the stand-in first.
export PATH="$build/fake-claude-bin:/usr/bin:/bin"
export HOME="$tmp/home" OSTREL_TMUX_SOCKET=$socket OSTREL_TMUX_CONFIG=/dev/null LANG=C.UTF-8 TERM=xterm-256color
unset DISPLAY WAYLAND_DISPLAY TMUX OSTREL_AGENT_ROOT PORT HOST
# No git identity, as on a fresh machine: none in the environment or in any
# configuration, and none made up from the user and host names.
unset GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL EMAIL \
  GIT_CONFIG_GLOBAL GIT_CONFIG_PARAMETERS XDG_CONFIG_HOME
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=user.useConfigOnly GIT_CONFIG_VALUE_0=true
mkdir -p "$HOME" "$tmp/work"
root=$HOME/.lumaris

# Reads the address line of the launch writing to $1, within 10 s.
address_of() {
  local out=$1 line
  for _ in $(seq 100); do
    line=$(sed -n 's/^OSTREL_AGENT_ADDR=//p' "$out")
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  return 1
}

"$src/scripts/launch.sh" "$build" >"$tmp/out" 2>"$tmp/err" &
launcher=$!
ADDR=$(address_of "$tmp/out") || fail "no address line: $(cat "$tmp/err")"
export ADDR
[ "$(stat -c %a "$root/agent-secret")" = 600 ] || fail "secret file is not 0600"
[ "$(stat -c %a "$root")" = 700 ] || fail "data root made by launch.sh is not 0700"
cp "$root/agent-secret" "$tmp/secret"

# A second launch on the same data root, and one whose port is taken, leave
# the running agent's secret file as it is.
set +e
"$src/scripts/launch.sh" "$build" >"$tmp/out2" 2>"$tmp/err2"
second=$?
PORT=${ADDR##*:} OSTREL_AGENT_ROOT=$tmp/other "$src/scripts/launch.sh" "$build" >"$tmp/out3" 2>"$tmp/err3"
taken=$?
set -e
[ "$second" = 1 ] || fail "second launch ended with $second"
grep -q "^an agent is already running on $root: it keeps its secret file; stop it first$" "$tmp/err2" ||
  fail "second launch said: $(cat "$tmp/err2")"
[ "$taken" = 1 ] || fail "launch on a taken port ended with $taken"
[ ! -e "$tmp/other/agent-secret" ] || fail "a launch that never listened wrote a secret"
[ ! -s "$tmp/out2" ] && [ ! -s "$tmp/out3" ] || fail "a failed launch printed an address"
cmp -s "$tmp/secret" "$root/agent-secret" || fail "the running agent's secret file changed"

# An agent started by other means (as the desktop app starts one) on the same
# data root refuses too, before it touches anything.
set +e
OSTREL_AGENT_SECRET=x OSTREL_AGENT_ROOT=$root PORT=0 HOST=127.0.0.1 "$build/agent/ostrel-agent" \
  >"$tmp/out6" 2>"$tmp/err6"
direct=$?
set -e
[ "$direct" = 1 ] || fail "a second agent on the root ended with $direct"
grep -q "an agent is already running on $root: stop it first$" "$tmp/err6" ||
  fail "a second agent said: $(cat "$tmp/err6")"
[ ! -s "$tmp/out6" ] || fail "a second agent printed an address"

# With a display, a second launch while the app runs (the single-instance
# probe holds its place) hands over and says so.
mkdir -m 700 "$tmp/run"
coproc PROBE { exec "$build/desktop/single-instance-probe" "$tmp/run"; }
read -r primary <&"${PROBE[0]}" || true
[ "$primary" = primary ] || fail "the probe did not take the app's place: $primary"
DISPLAY=:97 XDG_RUNTIME_DIR=$tmp/run "$src/scripts/launch.sh" "$build" 2>"$tmp/err4" ||
  fail "a hand-over ended with $?: $(cat "$tmp/err4")"
grep -qx "Lumaris is already running: handed over" "$tmp/err4" || fail "a hand-over said: $(cat "$tmp/err4")"
eval "exec ${PROBE[1]}>&-"
wait "$PROBE_PID" || true

# The block between the README's markers, without its code fences.
block=$tmp/block.sh
sed -n '/^<!-- headless-session:begin -->$/,/^<!-- headless-session:end -->$/p' "$src/README.md" |
  grep -v -e '^<!--' -e '^```' >"$block"
[ -s "$block" ] || fail "no headless-session block in README.md"
# Its shell has a home of its own: it finds the agent's data root through
# OSTREL_AGENT_ROOT alone, as the shell of a user whose agent runs elsewhere
# than ~/.lumaris does.
mkdir "$tmp/shell-home"
(cd "$tmp/work" && HOME=$tmp/shell-home OSTREL_AGENT_ROOT=$root bash -euo pipefail "$block") |
  tee "$tmp/block.out" || fail "the README's block failed (above)"
grep -qF "{\"worktree\":\"$root/workspaces/w1\"}" "$tmp/block.out" ||
  fail "w1 is not a worktree of its own"
echo "the README's headless session ran"

# A session outlives the agent, and the tmux server that holds it does not
# hold the data root's lock: the next launch starts.
(
  cd "$tmp/work"
  eval "$(sed -n '/^token()/,/^api=/p' "$block")"
  curl -sSf "$api/workspaces" -H "$(auth w2)" -d '{"workspaceId":"w2","repoPath":"'"$PWD/demo"'","branch":"try-2"}' >/dev/null
  curl -sSf -X POST "$api/workspaces/w2/start" -H "$(auth w2)" >/dev/null
) || fail "could not start w2"
kill -TERM "$launcher"
wait "$launcher" || true
launcher=
tmux -L "$socket" has-session -t =ws-w2 || fail "the session ended with the agent"
"$src/scripts/launch.sh" "$build" >"$tmp/out5" 2>"$tmp/err5" &
launcher=$!
address_of "$tmp/out5" >/dev/null || fail "no launch after the first agent ended: $(cat "$tmp/err5")"
