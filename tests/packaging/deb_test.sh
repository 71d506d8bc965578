#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it as a user's system would see it:
# lintian reports no error, the files land where the desktop and polkit look for them, the
# dependencies come from the binaries (versioned libc) plus pkexec, the menu entry and the
# AppStream file validate, polkit reads our action, and the prerm ends running copies.
# Exit status 77: a tool the check needs is missing (ctest reports the test as skipped).
set -euo pipefail
build=$1
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for tool in cpack dpkg-deb lintian appstreamcli desktop-file-validate; do
  command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/setup installs it)"
done

work=$(mktemp -d)
cleanup() {
  [ -f "$work/dbus.pid" ] && kill "$(cat "$work/dbus.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb)
echo "built $(basename "$deb")"

# ---- lintian: no errors ---------------------------------------------------------------------
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
if grep -q '^E:' "$work/lintian.txt"; then
  cat "$work/lintian.txt"
  fail "lintian reports errors"
fi
echo "lintian: $(grep -c '^W:' "$work/lintian.txt" || true) warnings, no errors"

# ---- the file list --------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$work/files"
for f in /usr/bin/varkel-client /usr/bin/varkel-gui /usr/lib/varkel/varkel-gui-webkit.so \
         /usr/share/applications/varkel-gui.desktop /usr/share/icons/hicolor/scalable/apps/varkel.svg \
         /usr/share/icons/hicolor/scalable/apps/varkel-connected.svg /usr/share/icons/hicolor/scalable/apps/varkel-connecting.svg \
         /usr/share/icons/hicolor/scalable/apps/varkel-disconnected.svg \
         /usr/share/metainfo/org.varkel.client.metainfo.xml /usr/share/polkit-1/actions/org.varkel.client.policy \
         /usr/share/doc/varkel/copyright /usr/share/doc/varkel/changelog.gz \
         /usr/share/man/man1/varkel-client.1.gz /usr/share/man/man1/varkel-gui.1.gz; do
  grep -qx "$f" "$work/files" || fail "$f is not in the package"
done
# A bare /usr/bin/gui would clash with other packages.
! grep -qx /usr/bin/gui "$work/files" || fail "/usr/bin/gui is in the package"
dpkg-deb -c "$deb" | awk '$1 ~ /^-..x/ && $6 ~ /usr\/bin\/./ {n++} END {exit n == 2 ? 0 : 1}' ||
  fail "the two programs are not both executable"

# ---- dependencies ---------------------------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "no versioned libc6 dependency"
echo "$depends" | grep -Eq '(^|, )pkexec(,|$| )' || fail "no pkexec dependency"
# Every library the programs and the module need (their DT_NEEDED entries) comes from some
# dependency: dpkg-shlibdeps, not a hand list. libcurl and OpenSSL are linked in statically where
# the build found the static libcurl, and are then not among them.
echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u >"$work/depnames"
dpkg-deb -x "$deb" "$work/needed-root"
needed=$(find "$work/needed-root" -type f \( -path '*/bin/*' -o -name '*.so' \) -exec readelf -d {} + 2>/dev/null |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
echo "needed:" $needed
echo "$needed" | grep -qx 'libglib-2.0.so.0' || fail "the programs need no GLib: readelf found nothing"
for lib in $needed; do
  case $lib in ld-linux*) continue ;; esac
  # awk reads to the end: leaving early would end ldconfig with SIGPIPE, which pipefail reports.
  file=$(ldconfig -p | awk -v l="$lib" 'index($1, l) == 1 && !found {print $NF; found = 1}')
  [ -n "$file" ] || fail "$lib is not on this machine"
  # dpkg knows a file by the path its package installs it at: below /usr, or (libc6) below the
  # merged /lib.
  pkgs=$({ dpkg -S "$(readlink -f "$file")" 2>/dev/null || dpkg -S "$file" 2>/dev/null || true; } |
    cut -d: -f1 | sort -u)
  [ -n "$pkgs" ] || fail "no package owns $file"
  grep -qxF -f <(echo "$pkgs") "$work/depnames" || fail "no dependency covers $lib (packages: $pkgs)"
done
desc=$(dpkg-deb -f "$deb" Description)
[ "$(echo "$desc" | wc -l)" -ge 3 ] || fail "no extended description"

# ---- the prerm ------------------------------------------------------------------------------
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/prerm" ] || fail "no executable prerm"

dpkg-deb -x "$deb" "$work/root"

# ---- hardening: position-independent, RELRO resolved at start, stack protector, fortified calls
if command -v readelf >/dev/null; then
  for f in usr/bin/varkel-client usr/bin/varkel-gui; do
    elf=$work/root/$f
    # Read whole before matching: grep -q stopping early would fail the pipe under pipefail.
    header=$(readelf -hW "$elf") segments=$(readelf -lW "$elf") dynamic=$(readelf -dW "$elf")
    symbols=$(readelf -sW --dyn-syms "$elf")
    grep -q 'Type: *DYN' <<<"$header" || fail "$f is not position-independent"
    grep -q GNU_RELRO <<<"$segments" || fail "$f has no RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$f does not bind at start"
    grep -q __stack_chk_fail <<<"$symbols" || fail "$f has no stack protector"
    grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "$f calls no fortified function"
  done
else
  echo "hardening check skipped: readelf (binutils) missing"
fi

# ---- the menu entry, the AppStream file and the polkit action --------------------------------
entry=$work/root/usr/share/applications/varkel-gui.desktop
desktop-file-validate "$entry" || fail "the menu entry does not validate"
[ "$(sed -n 's/^Exec=//p' "$entry" | cut -d' ' -f1)" = varkel-gui ] || fail "Exec= does not name varkel-gui"
for key in 'Name=' 'Name\[zh_CN\]=' 'Comment=' 'Keywords='; do
  grep -q "^$key" "$entry" || fail "the menu entry has no $key"
done
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.varkel.client.metainfo.xml" ||
  fail "the AppStream file does not validate"
policy=$work/root/usr/share/polkit-1/actions/org.varkel.client.policy
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/varkel-client</annotate>' "$policy" ||
  fail "the polkit action does not name /usr/bin/varkel-client"

# polkit's own reading of the action: polkitd on a private system bus, in a mount namespace in
# which its actions folder also holds ours (the machine's folder is not touched).
if [ -x /usr/lib/polkit-1/polkitd ] && command -v pkaction >/dev/null && command -v dbus-daemon >/dev/null &&
   [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  # polkitd drops to its own user: the bus socket and the actions must be reachable for it.
  chmod 755 "$work"
  mkdir "$work/actions"
  cp /usr/share/polkit-1/actions/* "$work/actions/" 2>/dev/null || true
  cp "$policy" "$work/actions/"
  cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$work/bus.conf" --fork --print-pid >"$work/dbus.pid"
  for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
  WORK=$work unshare --mount --propagation private bash -c '
    mount --bind "$WORK/actions" /usr/share/polkit-1/actions
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$WORK/bus
    timeout 30 /usr/lib/polkit-1/polkitd --no-debug >"$WORK/polkitd.log" 2>&1 &
    pk=$!
    for _ in $(seq 50); do
      timeout 5 pkaction --verbose --action-id org.varkel.client.elevate >"$WORK/pkaction.txt" 2>&1 && break
      sleep 0.1
    done
    kill $pk 2>/dev/null || true' || true
  cat "$work/pkaction.txt"
  grep -q 'implicit active: *auth_admin_keep' "$work/pkaction.txt" || fail "polkit does not read the action"
  grep -q 'org.freedesktop.policykit.exec.path -> /usr/bin/varkel-client' "$work/pkaction.txt" ||
    fail "polkit does not see the program path"
else
  echo "pkaction check skipped: polkitd, pkaction, dbus-daemon, root or mount namespaces missing"
fi

# The prerm of a removal: in namespaces of its own (its own processes only, so nothing of the
# machine is signalled; a loopback on which a stand-in control API
# listens on the default port, and /usr/bin with a writable layer holding stand-ins of our two
# programs), the control API is asked to quit and both programs end.
if [ "$(id -u)" -eq 0 ] && command -v python3 >/dev/null && unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
  mkdir -p "$work/upper" "$work/ovwork"
  WORK=$work PRERM=$work/control/prerm unshare --net --mount --pid --fork --mount-proc --propagation private bash -c '
    set -e
    ip link set lo up
    mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=$WORK/upper,workdir=$WORK/ovwork /usr/bin
    cp /usr/bin/sleep /usr/bin/varkel-client
    cp /usr/bin/sleep /usr/bin/varkel-gui
    python3 - "$WORK/quit.txt" <<"PY" &
import http.server, sys
out = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        open(out, "a").write(self.command + " " + self.path + "\n")
        self.send_response(200); self.send_header("Content-Length", "12"); self.end_headers()
        self.wfile.write(b"{\"ok\":true}\n")
    def log_message(self, *a): pass
srv = http.server.HTTPServer(("127.0.0.1", 9976), H)
open(out + ".ready", "w").close()
srv.serve_forever()
PY
    api=$!
    for _ in $(seq 100); do [ -f "$WORK/quit.txt.ready" ] && break; sleep 0.1; done
    /usr/bin/varkel-client 20 & c=$!
    /usr/bin/varkel-gui 20 & g=$!
    sleep 0.2
    "$PRERM" remove
    wait $c 2>/dev/null || true
    wait $g 2>/dev/null || true
    if kill -0 $c 2>/dev/null || kill -0 $g 2>/dev/null; then echo "still running" >"$WORK/prerm.fail"; fi
    kill $api' || fail "the prerm failed"
  [ ! -f "$work/prerm.fail" ] || fail "the prerm left our programs running"
  grep -qx 'POST /v1/quit' "$work/quit.txt" || fail "the prerm did not ask the client to quit: $(cat "$work/quit.txt" 2>/dev/null)"
  echo "prerm: quit asked, both programs ended"
else
  echo "prerm check skipped: root, python3 or network and mount namespaces missing"
fi
echo "package checks passed"
