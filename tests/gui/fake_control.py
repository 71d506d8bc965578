#!/usr/bin/env python3
"""A stand-in for varkel-client's control API, for the desktop shell's tests.

Serves a page with the hooks the shell calls (trayPower/togglePower, trayShow), answers
/v1/status with a connected flag that POST /v1/connect flips, and records every request, one
"METHOD PATH" line each, in the log file. POST /v1/test/set with a JSON object changes the state
as the client itself would: "connected", "kicked" (the status's kick message), "connect_error"
(/v1/connect then refuses with it), "connect_delay" (seconds /v1/connect takes), "pending"
("connect": the page connects on its own, as after a click whose answer comes later; "elevate": the
page asks for the elevated restart, which this stand-in answers and then ends, as the client does
before its elevated copy takes over). With --hang-quit, /v1/quit never answers; with
--fail-page N the first N requests for the page lose their connection without an answer; with
--leave URL (repeatable) the page shows a link to each URL, 80 pixels high, stacked from the top,
the last one first.
"""
import argparse
import http.server
import json
import os
import threading
import time

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>fake</title></head>
<body style="margin:0;background:#1d6fd8;color:#fff;font:32px sans-serif">
<div style="height:50%;background:#f0a020">control page</div><div id="s">ready</div>
<script>
window.onerror = (msg) => { fetch('/test/page_error?' + encodeURIComponent(msg), {method: 'POST'}); };
function togglePower() { fetch('/v1/connect', {method: 'POST'}); }
function trayPower() { togglePower(); if (window.trayShow) window.trayShow(); }
fetch('/test/page_loaded?stored=' + (localStorage.getItem('mark') || 'none'), {method: 'POST'});
setInterval(() => fetch('/v1/test/pending').then(r => r.text()).then(t => { if (t === 'connect') togglePower(); if (t === 'elevate') fetch('/v1/elevate', {method: 'POST'}); }), 300);
localStorage.setItem('mark', 'kept');
const leave = LEAVE;
leave.forEach((u, i) => { const a = document.createElement("a"); a.href = u; a.textContent = "link " + i; a.style = "display:block;height:80px;background:#2a2"; document.body.prepend(a); });
</script></body></html>"""

state = {"connected": False, "kicked": "", "connect_error": "", "connect_delay": 0, "pending": ""}
lock = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("log")
    ap.add_argument("--hang-quit", action="store_true")
    ap.add_argument("--fail-page", type=int, default=0)
    ap.add_argument("--leave", action="append", default=[])
    args = ap.parse_args()
    page = PAGE.replace("LEAVE", json.dumps(args.leave)).encode()
    failures = [args.fail_page]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def record(self):
            with lock, open(args.log, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))

        def reply(self, body, ctype="application/json"):
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.record()
            if self.path.startswith("/v1/status"):
                with lock:
                    answer = {"connected": {"connected": state["connected"]}, "kicked": state["kicked"]}
                self.reply(json.dumps(answer).encode())
            elif self.path == "/v1/test/pending":
                with lock:
                    pending, state["pending"] = state["pending"], ""
                self.reply(pending.encode(), "text/plain")
            elif failures[0] > 0:
                failures[0] -= 1
                self.close_connection = True
                self.connection.shutdown(2)
            else:
                self.reply(page, "text/html; charset=utf-8")

        def do_POST(self):
            self.record()
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            if self.path == "/v1/quit" and args.hang_quit:
                time.sleep(60)
                return
            if self.path == "/v1/elevate":
                self.reply(b'{"ok":true,"code":200,"msg":"","data":{"restarting":true}}')
                threading.Timer(0.8, lambda: os._exit(0)).start()
                return
            if self.path == "/v1/test/set":
                with lock:
                    state.update(json.loads(body or b"{}"))
            if self.path == "/v1/connect":
                time.sleep(float(state["connect_delay"]))
                with lock:
                    refusal = state["connect_error"]
                    if not refusal:
                        state["connected"] = not state["connected"]
                if refusal:
                    self.reply(json.dumps({"ok": False, "error": refusal}).encode())
                    return
            self.reply(b'{"ok":true}')

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.serve_forever()


main()
