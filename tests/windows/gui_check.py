#!/usr/bin/env python3
"""gui.exe under Wine and Xvfb.

  gui_check.py BUILD_DIR      (run inside xvfb-run)

With no client answering, gui.exe must start varkel-client.exe from beside itself, take the
browser fall-back (no WebView2 here) through rundll32 url.dll,FileProtocolHandler, which Wine
hands to the browser command named in its registry (here a recorder, so nothing is opened), add
its tray icon and keep running; a second copy must exit with status 0 at once. Afterwards the
client is quit over its control API and the first copy is ended. Run after client_check.py,
whose configuration (free loopback ports) the client finds in %APPDATA%\\Varkel.
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
prefix = os.path.join(build, "wine")
wine_run = [os.path.join(root, "scripts", "wine-run"), prefix]
closed = "http://127.0.0.1:9"
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
           VARKEL_DEFAULT_CONFIG_URL=closed + "/api/config", VARKEL_DEFAULT_API_URL=closed + "/api",
           VARKEL_LAMBDA_ENDPOINT=closed, VARKEL_IP_ECHO_HOST="127.0.0.1",
           VARKEL_RULES_DOMAIN_URLS=closed + "/d.txt", VARKEL_RULES_IP_URLS=closed + "/i.txt")
failed = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + (": " + detail if detail and not ok else ""))
    if not ok:
        failed.append(name)


def wine(args, **kw):
    return subprocess.run(wine_run + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


# Windows need the prefix's desktop process on this display: a Wine server still running from an
# earlier step without a display would host it without one, and no window could be made.
wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
subprocess.run([wineserver, "-w"], env=env, timeout=120)

appdata = os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Roaming")
cfg = json.load(open(os.path.join(appdata, "Varkel", "varkel-client.json")))
url = "http://" + cfg["control_addr"]

work = tempfile.mkdtemp(prefix="varkel-gui-check-")
opened = os.path.join(work, "opened.txt")
recorder = os.path.join(work, "record-url")
with open(recorder, "w") as f:
    f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened)
os.chmod(recorder, stat.S_IRWXU)
wine(["reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", recorder, "/f"], timeout=60)

gui = os.path.join(build, "bin", "gui.exe")
log_path = os.path.join(build, "gui-check.log")
log = open(log_path, "w")
first = subprocess.Popen(wine_run + [gui, "-url", url], env=env, stdout=log, stderr=subprocess.STDOUT)
start = time.monotonic()
try:
    def logged(text):
        return text in open(log_path, encoding="utf-8", errors="replace").read()

    while time.monotonic() - start < 60 and not logged("tray icon"):
        time.sleep(0.3)
    check("spawns the client when none answers", logged("spawning varkel-client"))
    check("falls back to the default browser", logged("opening in default browser instead"))
    check("adds its tray icon", logged("tray icon added"))
    while time.monotonic() - start < 30 and not os.path.exists(opened):
        time.sleep(0.3)
    got = open(opened).read().strip() if os.path.exists(opened) else ""
    check("rundll32 hands the page to the browser", got.startswith(url), got)
    print("      the browser was asked to open: " + got)

    second = subprocess.run(wine_run + [gui, "-url", url], env=env, capture_output=True, text=True, timeout=60)
    check("a second copy exits with status 0", second.returncode == 0, str(second.returncode))
    check("a second copy says why", "another Varkel GUI is already running" in second.stdout + second.stderr,
          (second.stdout + second.stderr).strip()[-200:])
    check("the first copy keeps running", first.poll() is None)

    fetch = os.path.join(build, "bin", "varkel-fetch.exe")
    quit_rc = wine([fetch, url + "/v1/quit", ""], timeout=60).returncode
    check("the started client quits on /v1/quit", quit_rc == 0, str(quit_rc))
finally:
    if first.poll() is None:
        first.kill()
        first.wait()
    log.close()
print("gui check: %d failed, %.1f s" % (len(failed), time.monotonic() - start))
sys.exit(1 if failed else 0)
