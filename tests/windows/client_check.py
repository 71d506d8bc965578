#!/usr/bin/env python3
"""varkel-client.exe under Wine, driven from Linux over its control API.

  client_check.py BUILD_DIR

In the build folder's Wine prefix: writes a fresh configuration with -generate-config (it must
land in the prefix's %APPDATA%\\Varkel), moves every listener to a free loopback port, starts the
client with every outside host pointed at a closed loopback port, asks /v1/status and the page,
checks that no proxy values were left in the registry by a start, then quits it through
/v1/quit and expects exit status 0. Prints one line per check; exit status 1 when one failed.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
prefix = os.path.join(build, "wine")
exe = os.path.join(build, "bin", "varkel-client.exe")
wine_run = [os.path.join(root, "scripts", "wine-run"), prefix]
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
# Nothing here may leave loopback: port 9 on 127.0.0.1 refuses every connection.
closed = "http://127.0.0.1:9"
env.update({
    "VARKEL_DEFAULT_CONFIG_URL": closed + "/api/config",
    "VARKEL_DEFAULT_API_URL": closed + "/api",
    "VARKEL_LAMBDA_ENDPOINT": closed,
    "VARKEL_IP_ECHO_HOST": "127.0.0.1",
    "VARKEL_RULES_DOMAIN_URLS": closed + "/direct-list.txt",
    "VARKEL_RULES_IP_URLS": closed + "/cn-ip.txt",
})
failed = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + (": " + detail if detail and not ok else ""))
    if not ok:
        failed.append(name)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


fetch_exe = os.path.join(build, "bin", "varkel-fetch.exe")


def get(url, data=None, timeout=60):
    """One request from a Windows process of the same account (the control API serves only its
    owner, which a Linux process is not). Returns (exit status, body)."""
    argv = wine_run + [fetch_exe, url] + ([data] if data is not None else [])
    # Into a file, not a pipe: Wine's own helper processes may hold a pipe open long after.
    with tempfile.TemporaryFile() as out:
        rc = subprocess.run(argv, env=env, stdout=out, stderr=subprocess.DEVNULL, timeout=timeout).returncode
        out.seek(0)
        return rc, out.read()


def reg_proxy_enable():
    r = subprocess.run(wine_run + ["reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings",
                                   "/v", "ProxyEnable"], env=env, capture_output=True, text=True, timeout=60)
    return r.stdout.strip()


appdata = os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Roaming")
cfg_path = os.path.join(appdata, "Varkel", "varkel-client.json")
if os.path.exists(cfg_path):
    os.remove(cfg_path)
gen = subprocess.run(wine_run + [exe, "-generate-config"], env=env, capture_output=True, text=True, timeout=120)
check("generate-config exits 0", gen.returncode == 0, gen.stderr + gen.stdout)
check("configuration written under %APPDATA%\\Varkel", os.path.isfile(cfg_path), cfg_path)
if failed:
    sys.exit(1)

# The prefix is shared with the unit tests: whatever proxy state they left is switched off first.
subprocess.run(wine_run + ["reg", "add", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings", "/v",
                           "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"], env=env, capture_output=True, timeout=60)
cfg = json.load(open(cfg_path))
ports = {k: free_port() for k in ("socks_addr", "socks5_addr", "http_addr", "control_addr")}
for k, v in ports.items():
    cfg[k] = "127.0.0.1:%d" % v
cfg["broker_url"] = "http://127.0.0.1:%d" % free_port()
with open(cfg_path, "w") as f:
    json.dump(cfg, f, indent=2)
control = "http://127.0.0.1:%d" % ports["control_addr"]

log_path = os.path.join(build, "client-check.log")
log = open(log_path, "w")
start = time.monotonic()
proc = subprocess.Popen(wine_run + [exe], env=env, stdout=log, stderr=subprocess.STDOUT)
try:
    status = None
    while time.monotonic() - start < 90 and proc.poll() is None:
        code, body = get(control + "/v1/status")
        if code == 0:
            status = json.loads(body)
            break
        time.sleep(0.5)
    check("serves /v1/status", isinstance(status, dict), "no answer (see %s)" % log_path)
    if isinstance(status, dict):
        print("      status keys: " + ", ".join(sorted(status.keys())))
        # Wine gives its user an elevated administrator token, so either answer is the system's.
        check("/v1/status reports the token's elevation", isinstance(status.get("elevated"), bool),
              str(status.get("elevated")))
        print("      elevated: %s" % status.get("elevated"))
    code, page = get(control + "/")
    check("serves the page", code == 0 and b"<html" in page.lower(), "status %d, %d bytes" % (code, len(page)))
    check("a start leaves ProxyEnable off", "0x1" not in reg_proxy_enable(), reg_proxy_enable())
    code, body = get(control + "/v1/quit", data="")
    print("      /v1/quit answered: " + body.decode(errors="replace").strip()[:200])
    try:
        rc = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        rc = None
    check("quits with status 0 on /v1/quit", rc == 0, "status %s" % rc)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    log.close()
print("client check: %d failed, %.1f s" % (len(failed), time.monotonic() - start))
sys.exit(1 if failed else 0)
