# Client-side probes run inside the client namespace.
#   probe.py dns SERVER NAME QTYPE udp|tcp  -> "rcode=R tc=T an=N" (or "timeout")
#   probe.py echo HOST PORT BYTES MODE      -> "ok BYTES" when the echo came back byte-exact; MODE "halfclose"
#                                              shuts the sending side after the data, "whole" waits for every
#                                              byte before closing
#   probe.py hold HOST PORT SECONDS         -> keeps one connection open, prints "held"
# Benchmark probes; SOCKS is a local SOCKS5 port to go through, or "-" for a plain connection:
#   probe.py up|down HOST PORT BYTES SOCKS  -> "MB/s" of one flow to discard (:9) or from the source (:19)
#   probe.py many HOST PORT N SOCKS         -> opens N connections, prints "held", holds them for two minutes
#   probe.py dnslat SERVER NAME N           -> median microseconds of N UDP queries after a first one
#   probe.py udp HOST PORT                  -> "answer" or "timeout"
#   probe.py udpecho HOST PORT SIZE...      -> per SIZE, one datagram of that many random bytes: "echo SIZE" when it
#                                              came back byte-exact, "mismatch N" or "timeout"; space-separated. A
#                                              SIZE of bN asks the echo for N bytes instead ("echo N" when they came)
#   probe.py udpflow HOST PORT SECONDS      -> one socket, so one flow: 111 bytes, "first echo" or "first timeout",
#                                              then SECONDS later 222 bytes, "second echo" or "second timeout"
#   probe.py udprr HOST PORT SECONDS SIZE SOCKS   -> round trips per second, one SIZE-byte datagram in flight, to
#                                              the quiet echo (:5001)
#   probe.py udpflood HOST PORT COUNT SIZE SOCKS  -> "MB/s SHARE": COUNT datagrams to the counting sink (:5002) as
#                                              fast as the socket takes them, MB/s of what arrived from the first
#                                              send to the last arrival, and the share that arrived
import hashlib, os, socket, struct, sys, threading

def query(name, qtype):
    q = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    for part in name.split("."):
        q += bytes([len(part)]) + part.encode()
    return q + b"\0" + struct.pack("!HH", qtype, 1)

def dns(server, name, qtype, proto):
    q = query(name, int(qtype))
    try:
        if proto == "udp":
            family = socket.AF_INET6 if ":" in server else socket.AF_INET
            s = socket.socket(family, socket.SOCK_DGRAM); s.settimeout(10)
            s.sendto(q, (server, 53)); a, _ = s.recvfrom(65535)
        else:
            s = socket.create_connection((server, 53), timeout=10)
            s.sendall(struct.pack("!H", len(q)) + q)
            f = s.makefile("rb"); n = struct.unpack("!H", f.read(2))[0]; a = f.read(n)
    except OSError:
        print("timeout"); return
    print("rcode=%d tc=%d an=%d id=%x" % (a[3] & 15, (a[2] >> 1) & 1, struct.unpack("!H", a[6:8])[0], struct.unpack("!H", a[0:2])[0]))

def echo(host, port, total, mode):
    total = int(total)
    data = os.urandom(1 << 20)
    s = socket.create_connection((host, int(port)), timeout=60)
    sent = hashlib.sha256()
    def writer():
        left = total
        while left:
            chunk = data[:min(left, len(data))]
            s.sendall(chunk); sent.update(chunk); left -= len(chunk)
        if mode == "halfclose":
            s.shutdown(socket.SHUT_WR)
    t = threading.Thread(target=writer); t.start()
    got, n = hashlib.sha256(), 0
    while mode == "halfclose" or n < total:
        d = s.recv(262144)
        if not d: break
        got.update(d); n += len(d)
    t.join()
    s.close()
    print("ok %d" % n if n == total and got.digest() == sent.digest() else "mismatch %d" % n)

def udp(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
    s.sendto(b"ping", (host, int(port)))
    try:
        s.recvfrom(100); print("answer")
    except OSError:
        print("timeout")

def hold(host, port, seconds):
    s = socket.create_connection((host, int(port)), timeout=10)
    print("held", flush=True)
    import time; time.sleep(float(seconds))

def connect(host, port, socks):
    if socks == "-":
        return socket.create_connection((host, int(port)), timeout=60)
    s = socket.create_connection(("127.0.0.1", int(socks)), timeout=60)
    s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", int(port)))
    r = b""
    while len(r) < 10:
        r += s.recv(10 - len(r))
    assert r[1] == 0, r
    return s

def up(host, port, total, socks):
    import time
    total, block = int(total), bytes(1 << 20)
    s = connect(host, port, socks); t0 = time.monotonic(); left = total
    s.sendall(struct.pack("!Q", total))
    while left:
        k = min(left, len(block)); s.sendall(block[:k]); left -= k
    answer = b""
    while len(answer) < 4:
        d = s.recv(16)
        if not d: break
        answer += d
    if answer != b"done":
        raise OSError("no answer after the upload: %r" % answer)
    print("%.1f" % (total / (time.monotonic() - t0) / 1e6))

def down(host, port, total, socks):
    import time
    total = int(total)
    s = connect(host, port, socks); t0 = time.monotonic()
    s.sendall(struct.pack("!Q", total)); n = 0
    while n < total:
        d = s.recv(1 << 20)
        if not d: break
        n += len(d)
    print("%.1f" % (n / (time.monotonic() - t0) / 1e6) if n == total else "short %d" % n)

def udpecho(host, port, *sizes):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
    out = []
    for size in sizes:
        if size.startswith("b"):
            d = b"big " + size[1:].encode(); want = bytes(i % 251 for i in range(int(size[1:])))
        else:
            d = want = os.urandom(int(size))
        s.sendto(d, (host, int(port)))
        try:
            a, _ = s.recvfrom(65535)
            out.append("echo %d" % len(a) if a == want else "mismatch %d" % len(a))
        except socket.timeout:
            out.append("timeout")
    print(" ".join(out))

def udpflow(host, port, seconds):
    import time
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
    for name, size in (("first", 111), ("second", 222)):
        if name == "second":
            time.sleep(float(seconds))
        d = os.urandom(size)
        s.sendto(d, (host, int(port)))
        try:
            a, _ = s.recvfrom(65535)
            print(name, "echo" if a == d else "mismatch", flush=True)
        except socket.timeout:
            print(name, "timeout", flush=True)

class UdpPath:
    # A plain UDP socket, or a SOCKS5 UDP association on a local SOCKS5 port (the control
    # connection held for the association's life).
    def __init__(self, host, port, socks):
        self.dest = (host, int(port)); self.ctl = None
        if socks == "-":
            self.s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
            self.head = b""
            return
        self.ctl = socket.create_connection(("127.0.0.1", int(socks)), timeout=10)
        self.ctl.sendall(b"\x05\x01\x00"); assert self.ctl.recv(2) == b"\x05\x00"
        self.ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        r = b""
        while len(r) < 10:
            d = self.ctl.recv(10 - len(r))
            if not d: raise OSError("SOCKS5 proxy closed the association")
            r += d
        if r[1] != 0: raise OSError("UDP ASSOCIATE refused: %r" % r)
        self.relay = (socket.inet_ntoa(r[4:8]), struct.unpack("!H", r[8:10])[0])
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.head = b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack("!H", int(port))
    def send(self, d):
        self.s.sendto(self.head + d, self.dest if self.ctl is None else self.relay)
    def recv(self):
        return self.s.recv(65535)[len(self.head):]

def udprr(host, port, seconds, size, socks):
    import time
    p = UdpPath(host, port, socks); p.s.settimeout(2)
    d = os.urandom(int(size)); n = 0
    p.send(d); p.recv()  # the flow is opened before the clock starts
    end = time.monotonic() + float(seconds); t0 = time.monotonic()
    while time.monotonic() < end:
        p.send(d)
        if p.recv() != d: raise OSError("echo mismatch")
        n += 1
    print("%.0f" % (n / (time.monotonic() - t0)))

def udpflood(host, port, count, size, socks):
    import time
    p = UdpPath(host, port, socks); p.s.settimeout(2)
    def ask(q):
        for _ in range(5):
            p.send(q)
            try:
                return p.recv()
            except socket.timeout:
                pass
        raise OSError("the sink does not answer")
    ask(b"!")
    d = bytes(int(size)); t0 = time.monotonic()
    for _ in range(int(count)):
        while True:
            try:
                p.send(d); break
            except BlockingIOError:
                time.sleep(0.0001)
    seen = None
    while True:  # until the count stands still
        time.sleep(0.3)
        parts = ask(b"?").split()
        if len(parts) != 3: continue  # a late answer to a repeated "!"
        if seen == parts[0]: break
        seen = parts[0]
    n, got, last = int(parts[0]), int(parts[1]), float(parts[2])
    print("%.1f %.3f" % (got / max(last - t0, 1e-6) / 1e6, n / int(count)))

def many(host, port, n, socks):
    conns = [connect(host, port, socks) for _ in range(int(n))]
    print("held", flush=True)
    import time; time.sleep(120)

def dnslat(server, name, n):
    import time
    q = query(name, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)
    s.sendto(q, (server, 53)); s.recvfrom(65535)
    times = []
    for _ in range(int(n)):
        t0 = time.perf_counter(); s.sendto(q, (server, 53)); s.recvfrom(65535)
        times.append(time.perf_counter() - t0)
    times.sort()
    print("%.0f" % (times[len(times) // 2] * 1e6))

try:
    {"up": up, "down": down, "many": many, "dnslat": dnslat, "dns": dns, "echo": echo, "udp": udp, "udpecho": udpecho, "hold": hold,
     "udpflow": udpflow, "udprr": udprr, "udpflood": udpflood}[sys.argv[1]](*sys.argv[2:])
except Exception as e:  # the caller reads stdout: say what went wrong there
    print("failed: %s: %s" % (type(e).__name__, e), flush=True)
    sys.exit(1)
