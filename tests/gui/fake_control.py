#!/usr/bin/env python3
"""A stand-in for varkel-client's control API, for the desktop shell's tests.

Serves a page with the hooks the shell calls (trayPower/togglePower, trayShow), answers
/v1/status with a connected flag that POST /v1/connect flips, and records every request, one
"METHOD PATH" line each, in the log file. With --hang-quit, /v1/quit never answers.
"""
import argparse
import http.server
import json
import threading
import time

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>fake</title></head>
<body style="margin:0;background:#1d6fd8;color:#fff;font:32px sans-serif">
<div style="height:50%;background:#f0a020">control page</div><div id="s">ready</div>
<script>
function togglePower() { fetch('/v1/connect', {method: 'POST'}); }
function trayPower() { togglePower(); if (window.trayShow) window.trayShow(); }
fetch('/v1/page_loaded', {method: 'POST'});
</script></body></html>"""

state = {"connected": False}
lock = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("log")
    ap.add_argument("--hang-quit", action="store_true")
    args = ap.parse_args()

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
                self.reply(json.dumps({"connected": {"connected": state["connected"]}}).encode())
            else:
                self.reply(PAGE, "text/html; charset=utf-8")

        def do_POST(self):
            self.record()
            n = int(self.headers.get("Content-Length") or 0)
            if n:
                self.rfile.read(n)
            if self.path == "/v1/quit" and args.hang_quit:
                time.sleep(60)
                return
            if self.path == "/v1/connect":
                state["connected"] = not state["connected"]
            self.reply(b'{"ok":true}')

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.serve_forever()


main()
