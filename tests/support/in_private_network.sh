#!/bin/sh
# in_private_network.sh PORT... -- COMMAND [ARG...]
#
# Runs COMMAND in a network namespace of its own whose only interface is the
# loopback, brought up, so that nothing else on the machine can hold the
# loopback ports it must bind (the window tests serve the development origin
# on 127.0.0.1:3000). As root the namespace comes from `unshare --net`;
# otherwise from a user namespace, inside which a second one maps the user
# back to their own ids. Where the system allows neither, COMMAND runs here,
# but first each PORT is checked: a taken one is named, with its holder, on
# the first line of the output, and the run fails.
set -eu

ports=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  ports="$ports $1"
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: in_private_network.sh PORT... -- COMMAND [ARG...]" >&2
  exit 2
fi
shift

# Inside the namespace (given as the first argument): bring the loopback up,
# then become COMMAND, as the original user when a user namespace made us root.
if [ "$1" = "--inside" ]; then
  shift
  uid=$1 gid=$2
  shift 2
  ip link set lo up
  if [ "$uid" = keep ]; then exec "$@"; fi
  exec unshare --map-user="$uid" --map-group="$gid" "$@"
fi

self=$0
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh "$self" -- --inside keep keep "$@"
fi
if unshare --map-root-user --net true 2>/dev/null; then
  exec unshare --map-root-user --net sh "$self" -- --inside "$(id -u)" "$(id -g)" "$@"
fi

for port in $ports; do
  holder=$(ss -Hltnp "sport = :$port" 2>/dev/null | head -n 1)
  if [ -n "$holder" ]; then
    what=$(printf '%s\n' "$holder" | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p')
    echo "port $port is taken by ${what:-another program}, and this system allows no private network namespace (unshare --net) for the test" >&2
    exit 1
  fi
done
exec "$@"
