#!/usr/bin/env python3
"""varkel-client.exe under Wine, driven from Linux over its control API.

  client_check.py BUILD_DIR

In the build folder's Wine prefix: writes a fresh configuration with -generate-config (it must
land in the prefix's %APPDATA%\\Varkel), moves every listener to a free loopback port, starts the
client with every outside host pointed at a closed loopback port, asks /v1/status and the page,
checks that no proxy values were left in the registry by a start, selects a real v2ray node on
loopback (listed by the lab broker) as its direct node, connects, fetches a loopback web page
through its SOCKS5 port and its HTTP proxy with Linux curl, reads back with `wine reg query` the
Internet Settings proxy values the connect set and the user's own ones a disconnect puts back,
fetches the page again over the broker path (no node, the lab bridge b1 granted by the broker),
then quits it through /v1/quit and expects exit status 0. Then, against the lab account backend,
signs in, restarts the client and expects the sign-in kept (through the cache sealed by the Data
Protection API) with neither the address nor a live token in the clear. Prints one line per check; exit status 1 when one failed.
"""
import json
import os
import re
import shutil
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


inet_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
proxy_names = ("ProxyEnable", "ProxyServer", "ProxyOverride")


def reg_values():
    """The proxy values of the user's Internet Settings as `wine reg query` prints them:
    {name: (type, data)}, an absent value left out."""
    r = subprocess.run(wine_run + ["reg", "query", inet_key], env=env, capture_output=True, text=True, timeout=60)
    out = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0] in proxy_names:
            out[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return out


def reg_proxy_enable():
    r = subprocess.run(wine_run + ["reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings",
                                   "/v", "ProxyEnable"], env=env, capture_output=True, text=True, timeout=60)
    return r.stdout.strip()


appdata = os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Roaming")
cfg_path = os.path.join(appdata, "Varkel", "varkel-client.json")
# A fresh start: no settings and no API cache (a sign-in or an API address) of an earlier run.
for stale in (cfg_path, os.path.join(os.path.dirname(cfg_path), "cache.bin")):
    if os.path.exists(stale):
        os.remove(stale)
gen = subprocess.run(wine_run + [exe, "-generate-config"], env=env, capture_output=True, text=True, timeout=120)
check("generate-config exits 0", gen.returncode == 0, gen.stderr + gen.stdout)
check("configuration written under %APPDATA%\\Varkel", os.path.isfile(cfg_path), cfg_path)
if failed:
    sys.exit(1)

# The prefix is shared with the unit tests: whatever proxy state they left is replaced first by
# values of a user of our own (switched off, with a server and a bypass list of theirs), which a
# disconnect must give back.
user_values = {"ProxyEnable": ("REG_DWORD", "0"), "ProxyServer": ("REG_SZ", "127.0.0.1:9"),
               "ProxyOverride": ("REG_SZ", "*.user.example;<local>")}
for name, (kind, data) in user_values.items():
    subprocess.run(wine_run + ["reg", "add", inet_key, "/v", name, "/t", kind, "/d", data, "/f"], env=env,
                   capture_output=True, timeout=60)
user_values["ProxyEnable"] = ("REG_DWORD", "0x0")
before = reg_values()
# The peers, all on loopback: a web server, a v2ray VMess node that maps the site's name to it
# (and drops whatever else is not loopback), and the lab broker listing that node.
work = tempfile.mkdtemp(prefix="varkel-wine-")
helpers = []
site = "site.example"
page_text = "hello through the node under Wine\n"
node_uuid = "7b5f0a3e-8c1d-4e2f-9a6b-3c4d5e6f7a8b"
lab = os.environ.get("VARKEL_LAB", os.path.join(root, "build", "bin", "varkel-lab"))


def wait_port(port, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def helper(name, argv):
    out = open(os.path.join(work, name + ".log"), "w")
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
    helpers.append(p)
    return p


os.makedirs(os.path.join(work, "site"))
with open(os.path.join(work, "site", "index.html"), "w") as f:
    f.write(page_text)
web_port = free_port()
helper("web", ["python3", "-m", "http.server", str(web_port), "--bind", "127.0.0.1", "-d", os.path.join(work, "site")])
node_port = free_port()
node_cfg = {
    "log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": node_port, "protocol": "vmess",
                  "settings": {"clients": [{"id": node_uuid, "alterId": 0}]}}],
    "outbounds": [{"tag": "blocked", "protocol": "blackhole", "settings": {}},
                  {"tag": "loopback", "protocol": "freedom", "settings": {}},
                  {"tag": "site", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:%d" % web_port}}],
    "routing": {"domainStrategy": "AsIs", "rules": [
        {"type": "field", "domain": ["full:" + site], "outboundTag": "site"},
        {"type": "field", "ip": ["127.0.0.0/8", "::1/128"], "outboundTag": "loopback"}]},
}
with open(os.path.join(work, "v2ray.json"), "w") as f:
    json.dump(node_cfg, f)
have_v2ray = shutil.which("v2ray") is not None
have_lab = os.access(lab, os.X_OK)
broker_port, bridge_port = free_port(), free_port()
if have_v2ray and have_lab:
    helper("v2ray", ["v2ray", "-config", os.path.join(work, "v2ray.json")])
    node = {"id": "lab-v2ray", "name": "Lab v2ray", "protocol": "vmess", "address": "127.0.0.1", "port": node_port,
            "country": "Lab", "uuid": node_uuid, "network": "tcp", "type": "", "tls": False,
            "extra": {"alterID": 0, "security": "aes-128-gcm"}}
    with open(os.path.join(work, "nodes.json"), "w") as f:
        json.dump([node], f)
    helper("broker", [lab, "broker", "--listen", "127.0.0.1:%d" % broker_port, "--key-file",
                      os.path.join(work, "token.key"), "--exit-host", "lab-exit", "--bridge",
                      "b1=127.0.0.1:%d" % bridge_port, "--nodes", os.path.join(work, "nodes.json")])
    check("the lab broker listens", wait_port(broker_port), "see " + work)
    # The bridge b1 the broker grants, with its exit resolving the site's name to the web server.
    helper("bridge", [lab, "bridge", "--listen", "127.0.0.1:%d" % bridge_port, "--key-file",
                      os.path.join(work, "token.key"), "--exit-host", "lab-exit", "--resolve",
                      "%s=127.0.0.1:%d" % (site, web_port)])
    for port, what in ((web_port, "web server"), (node_port, "v2ray node"), (bridge_port, "lab bridge")):
        check("the %s listens" % what, wait_port(port), "see " + work)
else:
    print("skip  the direct node: %s" % ("v2ray is not installed" if not have_v2ray else lab + " is not built"))


def curl(args):
    with tempfile.TemporaryFile() as out:
        rc = subprocess.run(["curl", "-sS", "--max-time", "20", "--noproxy", ""] + args, stdout=out,
                            stderr=subprocess.DEVNULL, timeout=40).returncode
        out.seek(0)
        return rc, out.read().decode(errors="replace")


cfg = json.load(open(cfg_path))
ports = {k: free_port() for k in ("socks_addr", "socks5_addr", "http_addr", "control_addr")}
for k, v in ports.items():
    cfg[k] = "127.0.0.1:%d" % v
cfg["broker_url"] = "http://127.0.0.1:%d" % broker_port
with open(cfg_path, "w") as f:
    json.dump(cfg, f, indent=2)
cfg["mode"] = "socks"  # smart mode: the system proxy, no adapter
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
    if have_v2ray and have_lab and not failed:
        code, body = get(control + "/v1/select_node", data='{"id":"lab-v2ray"}')
        check("selects the v2ray node", code == 0 and json.loads(body).get("selected") == "lab-v2ray", body.decode())
        code, body = get(control + "/v1/connect", data="", timeout=90)
        check("connects to the v2ray node", code == 0 and json.loads(body).get("ok") is True, body.decode())
        url = "http://%s/index.html" % site
        rc, text = curl(["--socks5-hostname", cfg["socks_addr"], url])
        check("curl --socks5-hostname through the client reaches the page", rc == 0 and text == page_text,
              "curl %d: %r" % (rc, text))
        rc, text = curl(["-x", "http://" + cfg["http_addr"], url])
        check("curl -x through the client's HTTP proxy reaches the page", rc == 0 and text == page_text,
              "curl %d: %r" % (rc, text))
        rc, text = curl(["-p", "-x", "http://" + cfg["http_addr"], url])
        check("curl -p -x (CONNECT) through the client's HTTP proxy reaches the page",
              rc == 0 and text == page_text, "curl %d: %r" % (rc, text))
        rc, text = curl(["--socks5-hostname", cfg["socks_addr"], "http://elsewhere.example/"])
        check("a name the node does not map is not answered", rc != 0 and text == "", "curl %d: %r" % (rc, text))
        code, body = get(control + "/v1/status")
        conn = json.loads(body).get("connected", {}) if code == 0 else {}
        # Smart mode points the user's system proxy at the client's HTTP and SOCKS listeners.
        after = reg_values()
        want_server = "http={0};https={0};socks={1}".format(cfg["http_addr"], cfg["socks_addr"])
        print("      after connect: " + "; ".join("%s=%s" % (k, v[1]) for k, v in sorted(after.items())))
        check("connect in smart mode sets ProxyEnable 1", after.get("ProxyEnable") == ("REG_DWORD", "0x1"),
              str(after))
        check("connect sets ProxyServer to the client's listeners", after.get("ProxyServer") == ("REG_SZ", want_server),
              "%s, want %s" % (after.get("ProxyServer"), want_server))
        bypass = after.get("ProxyOverride", ("", ""))[1].split(";")
        check("connect sets the ProxyOverride bypass list (loopback, LAN, <local>)",
              {"localhost", "127.*", "192.168.*", "<local>"} <= set(bypass) and "*.user.example" not in bypass,
              str(after.get("ProxyOverride")))
        check("/v1/status reports the node connected", conn.get("connected") is True and conn.get("bridge") == "Lab v2ray",
              body.decode())
        code, body = get(control + "/v1/disconnect", data="", timeout=90)
        check("disconnects", code == 0, body.decode())
        restored = reg_values()
        print("      after disconnect: " + "; ".join("%s=%s" % (k, v[1]) for k, v in sorted(restored.items())))
        check("disconnect puts the user's own proxy values back", restored == before == user_values,
              "before %s, after %s" % (before, restored))
        # The broker path: no node selected, the bridge the broker grants carries the traffic.
        code, body = get(control + "/v1/select_node", data="none")
        check("selects no node", code == 0 and json.loads(body).get("selected") == "", body.decode())
        code, body = get(control + "/v1/connect", data="", timeout=90)
        check("connects through the broker path", code == 0 and json.loads(body).get("ok") is True, body.decode())
        url = "http://%s/index.html" % site
        for args, what in ((["--socks5-hostname", cfg["socks_addr"]], "curl --socks5-hostname"),
                           (["-x", "http://" + cfg["http_addr"]], "curl -x"),
                           (["-p", "-x", "http://" + cfg["http_addr"]], "curl -p -x (CONNECT)")):
            rc, text = curl(args + [url])
            check(what + " through the broker path reaches the page", rc == 0 and text == page_text,
                  "curl %d: %r" % (rc, text))
        conn = {}
        end = time.monotonic() + 20
        while time.monotonic() < end:
            code, body = get(control + "/v1/status")
            conn = json.loads(body).get("connected", {}) if code == 0 else {}
            if conn.get("connected") is True:
                break
            time.sleep(0.5)
        check("/v1/status reports bridge b1 and exit lab-exit",
              conn.get("connected") is True and conn.get("bridge") == "b1" and conn.get("exit") == "lab-exit", str(conn))
        code, body = get(control + "/v1/disconnect", data="", timeout=90)
        check("disconnects from the broker path", code == 0, body.decode())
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


def launch(tag):
    """Starts the client and waits for its /v1/status. Returns (process, log file, answered)."""
    out = open(os.path.join(build, "client-check-%s.log" % tag), "w")
    p = subprocess.Popen(wine_run + [exe], env=env, stdout=out, stderr=subprocess.STDOUT)
    end = time.monotonic() + 90
    while time.monotonic() < end and p.poll() is None:
        if get(control + "/v1/status")[0] == 0:
            return p, out, True
        time.sleep(0.5)
    return p, out, False


def quit_client(p):
    get(control + "/v1/quit", data="")
    try:
        return p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        return None


def answer(code_body):
    try:
        j = json.loads(code_body[1])
        return j if isinstance(j, dict) else {}
    except ValueError:
        return {}


def lab_call(port, path, body=None):
    args = ["http://127.0.0.1:%d%s" % (port, path)]
    if body is not None:
        args = ["-X", "POST", "-H", "Content-Type: application/json", "-d", body] + args
    rc, text = curl(args)
    try:
        return json.loads(text)
    except ValueError:
        return {}


# A sign-in against the lab account backend, kept across a restart by the cache the Data
# Protection API seals for the current user; neither the address nor the token may be found in
# the clear in the client's folder.
if have_lab and not failed:
    acct_port = free_port()
    acct = helper("account", [lab, "account", "--listen", "127.0.0.1:%d" % acct_port, "--db",
                              os.path.join(work, "lab.db"), "--kdf-iterations", "1000"])
    check("the lab account backend listens", wait_port(acct_port), "see " + work)
    env["VARKEL_DEFAULT_API_URL"] = "http://127.0.0.1:%d/api" % acct_port
    # The first run's cache remembers the closed API address it was given; this run starts
    # without it, so the address above is the one used.
    if os.path.exists(os.path.join(os.path.dirname(cfg_path), "cache.bin")):
        os.remove(os.path.join(os.path.dirname(cfg_path), "cache.bin"))
    email, password = "wine-keeper@example.org", "keep-me-in"
    seeded = lab_call(acct_port, "/lab/seed", json.dumps({"accounts": [{"email": email, "password": password}]}))
    check("the lab seeds an account", seeded.get("code") == 200, str(seeded))
    proc, log, up = launch("signin")
    try:
        check("starts against the account backend", up, "see %s" % log.name)
        got = answer(get(control + "/v1/acct/login", data=json.dumps({"email": email, "password": password})))
        check("signs in", got.get("ok") is True, str(got))
        rc = quit_client(proc)
        check("quits with status 0 after the sign-in", rc == 0, "status %s" % rc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
    proc, log, up = launch("restart")
    try:
        check("starts again", up, "see %s" % log.name)
        me = answer(get(control + "/v1/acct/me"))
        check("the sign-in is kept across the restart", me.get("ok") is True and
              me.get("data", {}).get("user", {}).get("email") == email, str(me))
        state = os.path.dirname(cfg_path)
        cache = os.path.join(state, "cache.bin")
        check("the sign-in lives in the sealed cache", os.path.isfile(cache) and os.path.getsize(cache) > 0, cache)
        clear, live = [], []
        for dirpath, _, names in os.walk(state):
            for n in names:
                path = os.path.join(dirpath, n)
                data = open(path, "rb").read()
                if email.encode() in data:
                    clear.append(path)
                # The lab's tokens are 64 hex digits: every such run is tried against the backend.
                for m in re.finditer(rb"(?<![0-9a-fA-F])[0-9a-fA-F]{64}(?![0-9a-fA-F])", data):
                    rc, text = curl(["-H", "Authorization: Bearer " + m.group().decode(),
                                     "http://127.0.0.1:%d/api/user/info" % acct_port])
                    try:
                        if json.loads(text).get("code") == 200:
                            live.append(path)
                    except (ValueError, AttributeError):
                        pass
        check("the address is not stored in the clear", not clear, str(clear))
        check("no live token is stored in the clear", not live, str(live))
        rc = quit_client(proc)
        check("quits with status 0 after the restart", rc == 0, "status %s" % rc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
for p in helpers:
    p.terminate()
    p.wait()
if not failed:
    shutil.rmtree(work, ignore_errors=True)
print("client check: %d failed, %.1f s" % (len(failed), time.monotonic() - start))
sys.exit(1 if failed else 0)
