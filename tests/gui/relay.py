#!/usr/bin/env python3
"""Passes HTTP requests on to varkel-client's control API unchanged and records each one, as a
"METHOD PATH" line written as it arrives (before the client sees it), in the log file. The desktop
shell's tests put it between gui and the client to learn what the page asked for and when.

usage: relay.py PORT UPSTREAM_HOST:PORT LOG
"""
import http.client
import http.server
import sys
import threading

port, upstream, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def relay(self):
        with lock, open(log, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else None
        headers = {k: v for k, v in self.headers.items() if k.lower() in ("content-type", "accept")}
        try:
            conn = http.client.HTTPConnection(upstream, timeout=60)
            conn.request(self.command, self.path, body=body, headers=headers)
            r = conn.getresponse()
            data = r.read()
            status, ctype = r.status, r.getheader("Content-Type", "application/octet-stream")
            conn.close()
        except OSError as e:
            data, status, ctype = ("relay: %s" % e).encode(), 502, "text/plain"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    do_GET = relay
    do_POST = relay


srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
srv.daemon_threads = True
srv.serve_forever()
