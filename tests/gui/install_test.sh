#!/usr/bin/env bash
# Installs the build into a staging prefix and checks the desktop files: the programs, the
# engine module, the icon and a menu entry that validates and names what was installed.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null

fail() { echo "FAIL: $*"; exit 1; }
for f in bin/varkel-client bin/varkel-gui; do
  [ -x "$stage/$f" ] || fail "$f missing or not executable"
done
[ -f "$stage/lib/varkel/varkel-gui-webkit.so" ] || fail "engine module missing"
icon=$stage/share/icons/hicolor/scalable/apps/varkel.svg
[ -s "$icon" ] || fail "icon missing"
entry=$stage/share/applications/varkel-gui.desktop
[ -f "$entry" ] || fail "desktop entry missing"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$stage/bin/${exec_line%% *}" ] || fail "Exec=$exec_line does not name an installed program"
[ "$(sed -n 's/^Icon=//p' "$entry")" = "$(basename "$icon" .svg)" ] || fail "Icon= does not name the installed icon"
echo "installed and valid: $(cd "$stage" && find . -type f | sort | tr '\n' ' ')"
