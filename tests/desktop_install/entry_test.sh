#!/bin/sh
# entry_test.sh SOURCE: the installed desktop entry's Exec= for install
# prefixes with characters the desktop-entry rules reserve (each entry must
# pass desktop-file-validate), and an ostrel: link opened by xdg-open outside
# GNOME and KDE reaching the installed program after the registration
# commands, run for that prefix.
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Writes the entry for prefix $1 and prints its Exec= line.
entry_for() {
  cmake -DCMAKE_INSTALL_PREFIX="$1" -Dentry_source="$src/desktop/ostrel-desktop.desktop" \
        -Dentry_to="$tmp/entry.desktop" -P "$src/desktop/install_entry.cmake" >/dev/null
  out=$(desktop-file-validate "$tmp/entry.desktop" 2>&1) || fail "prefix [$1]: entry refused: $out"
  sed -n 's/^Exec=//p' "$tmp/entry.desktop"
}

# prefix | Exec= value (as the file holds it)
while IFS='|' read -r prefix want; do
  got=$(entry_for "$prefix")
  [ "$got" = "$want" ] || fail "prefix [$prefix]: Exec=$got, wanted Exec=$want"
done <<'TABLE'
/opt/lumaris|/opt/lumaris/bin/ostrel-desktop %u
/home/a.b-c_d+e/.local|/home/a.b-c_d+e/.local/bin/ostrel-desktop %u
/tmp/prefix with space|"/tmp/prefix with space/bin/ostrel-desktop" %u
/tmp/100%|/tmp/100%%/bin/ostrel-desktop %u
/tmp/$HOME|"/tmp/\\$HOME/bin/ostrel-desktop" %u
/tmp/a"b|"/tmp/a\\"b/bin/ostrel-desktop" %u
/tmp/a`b|"/tmp/a\\`b/bin/ostrel-desktop" %u
/tmp/back\slash|"/tmp/back\\\\slash/bin/ostrel-desktop" %u
/tmp/it's|"/tmp/it's/bin/ostrel-desktop" %u
/tmp/50% off|"/tmp/50%% off/bin/ostrel-desktop" %u
TABLE

# The link: a stand-in program at the installed path records what it is
# given; the registration commands follow the prefix (here the user's own).
# No desktop is named and the display is one that cannot be reached, so
# xdg-open takes its generic way, which splits Exec= on blanks.
home=$tmp/home
prefix=$home/.local
mkdir -p "$prefix/bin" "$prefix/share/applications"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/opened"\n' "$tmp" > "$prefix/bin/ostrel-desktop"
chmod 755 "$prefix/bin/ostrel-desktop"
cmake -DCMAKE_INSTALL_PREFIX="$prefix" -Dentry_source="$src/desktop/ostrel-desktop.desktop" \
      -Dentry_to="$prefix/share/applications/ostrel-desktop.desktop" -P "$src/desktop/install_entry.cmake" >/dev/null
env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY=no-such-display:0 prefix="$prefix" sh -c '
  update-desktop-database "$prefix/share/applications" &&
  xdg-mime default ostrel-desktop.desktop x-scheme-handler/ostrel &&
  xdg-open "ostrel://cb?x=1"' || fail "xdg-open ended with $?"
[ "$(cat "$tmp/opened")" = "ostrel://cb?x=1" ] || fail "the program was given: $(cat "$tmp/opened")"
echo ok
