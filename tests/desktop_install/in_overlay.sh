#!/bin/sh
# in_overlay.sh SOURCE BUILD -- COMMAND [ARG...]
#
# Runs COMMAND in a mount namespace of its own in which SOURCE and BUILD are
# overlays: what COMMAND writes there goes to a temporary folder and is gone
# with the namespace, so a test may configure, build and install the tree as
# a person would without changing it for the tests running beside it. The
# sanitizer reports folder stays the real one. Where the system allows no
# mount namespace or overlay, says why and ends with status 77 (skipped).
set -eu

if [ "$1" = "--inside" ]; then
  upper=$2 src=$3 build=$4
  shift 4
  reports=$build/sanitizer-reports
  if [ -d "$reports" ]; then
    mkdir -p "$upper/reports"
    mount --bind "$reports" "$upper/reports"
  fi
  overlay() {
    mkdir -p "$upper/$2/u" "$upper/$2/w"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$upper/$2/u,workdir=$upper/$2/w" "$1" ||
      { echo "skipped: no overlay mount here for $1"; exit 77; }
  }
  overlay "$src" src
  case "$build/" in
    "$src"/*) ;;
    *) overlay "$build" build ;;
  esac
  if [ -d "$upper/reports" ]; then mount --bind "$upper/reports" "$reports"; fi
  # The working folder, looked up again: through the overlay if under it.
  cd "$PWD"
  LUMARIS_IN_OVERLAY=1 exec "$@"
fi

src=$1 build=$2
shift 2
[ "$1" = "--" ] && shift
upper=$(mktemp -d)
# overlayfs leaves its work folder without permissions.
trap 'chmod -R u+rwx "$upper" 2>/dev/null; rm -rf "$upper"' EXIT
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  ns="unshare --mount"
elif unshare --map-root-user --mount true 2>/dev/null; then
  ns="unshare --map-root-user --mount"
else
  echo "skipped: this system allows no private mount namespace (unshare --mount)"
  exit 77
fi
status=0
$ns sh "$0" --inside "$upper" "$src" "$build" "$@" || status=$?
exit $status
