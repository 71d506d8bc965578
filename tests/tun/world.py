# The world namespace's servers: a web server naming the peer it saw (203.0.113.80:80), a TCP echo
# that half-closes after echoing everything (:7), discard (:9) and a byte source (:19), a UDP echo that logs what reaches it and
# from where and answers "big N" with N bytes (:5000, also on 2001:db8:80::80),
# and a DNS server over UDP and TCP (UDP on 203.0.113.53, .54, .1 and 2001:db8:1::1, TCP on port 53 of every address) that logs who
# asked at which address ("tcp" for TCP), and names
# node.test, broker.test and bridge.test for the services on 203.0.113.9. The web server and the echo also listen on
# 2001:db8:80::80. For benchmarks, on 203.0.113.80 and 2001:db8:80::80: a UDP echo that logs nothing
# (:5001) and a counting UDP sink (:5002; "!" zeroes its count, "?" is answered with "N BYTES LAST",
# the datagrams and bytes since then and the monotonic clock of the last one). Each address given
# on the command line gets a UDP echo on :5000 too. Prints "ready" once everything listens.
import socket, struct, sys, threading

WEB, DNS = "203.0.113.80", "203.0.113.53"
WEB6 = "2001:db8:80::80"

def listener(addr, port, backlog):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port)); s.listen(backlog)
    return s

def log(*a):
    print(*a, flush=True)

def web(addr=WEB):
    s = listener(addr, 80, 64)
    while True:
        c, addr = s.accept()
        def one(c=c, addr=addr):
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    d = c.recv(4096)
                    if not d: return
                    head += d
                body = ('{"ip":"%s"}' % addr[0]).encode()
                log("web saw", addr[0])
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            finally:
                c.close()
        threading.Thread(target=one, daemon=True).start()

def echo(addr=WEB):
    s = listener(addr, 7, 16)
    while True:
        c, addr = s.accept()
        def one(c=c):
            n = 0
            while True:
                d = c.recv(262144)
                if not d: break
                c.sendall(d); n += len(d)
            log("echo done", n)
            c.shutdown(socket.SHUT_WR)
            c.close()
        threading.Thread(target=one, daemon=True).start()

def discard():
    # Reads the 8-byte count and that many bytes, then answers "done" (the sender's clock stops
    # there). The count, not the end of the stream, marks the end: a VMess node's freedom
    # outbound does not pass a half-close on to the server.
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((WEB, 9)); s.listen(16)
    while True:
        c, _ = s.accept()
        def one(c=c):
            head = b""
            while len(head) < 8:
                d = c.recv(8 - len(head))
                if not d:
                    c.close(); return
                head += d
            left = struct.unpack("!Q", head)[0]
            while left > 0:
                d = c.recv(min(left, 1 << 20))
                if not d:
                    break
                left -= len(d)
            c.sendall(b"done"); c.close()
        threading.Thread(target=one, daemon=True).start()

def source():
    # Sends as many bytes as the 8-byte count asks for, then closes.
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((WEB, 19)); s.listen(16)
    block = bytes(1 << 20)
    while True:
        c, _ = s.accept()
        def one(c=c):
            n = struct.unpack("!Q", c.makefile("rb").read(8))[0]
            while n:
                k = min(n, len(block)); c.sendall(block[:k]); n -= k
            c.close()
        threading.Thread(target=one, daemon=True).start()

def udp_sink(addr=WEB):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM); s.bind((addr, 5000))
    while True:
        d, peer = s.recvfrom(65535)
        log("udp5000 got", len(d), "from", peer[0])
        if d.startswith(b"big "):  # a long answer to a short question
            n = int(d[4:]); d = bytes(i % 251 for i in range(n))
        s.sendto(d, peer)

def udp_quiet(addr=WEB):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM); s.bind((addr, 5001))
    while True:
        d, peer = s.recvfrom(65535)
        s.sendto(d, peer)

def udp_count(addr=WEB):
    import time
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM); s.bind((addr, 5002))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    n = size = 0; last = 0.0
    while True:
        d, peer = s.recvfrom(65535)
        if d == b"!":
            n = size = 0; last = time.monotonic(); s.sendto(b"0", peer)
        elif d == b"?":
            s.sendto(b"%d %d %.6f" % (n, size, last), peer)
        else:
            n += 1; size += len(d); last = time.monotonic()

def name_of(q):
    at, labels = 12, []
    while q[at]:
        labels.append(q[at + 1:at + 1 + q[at]].decode()); at += 1 + q[at]
    return ".".join(labels), struct.unpack("!H", q[at + 1:at + 3])[0], at + 5

SERVICES = {"node.test", "broker.test", "bridge.test"}  # the client's own names: 203.0.113.9

def answer(q, peer="?", at="tcp"):
    name, qtype, end = name_of(q)
    hdr = bytearray(q[:12]); hdr[2] = 0x81; hdr[3] = 0x80
    records = []
    if name == "site.test" and qtype == 1:
        records = [socket.inet_aton(WEB)]
    elif name in SERVICES and qtype == 1:
        records = [socket.inet_aton("203.0.113.9")]
    elif name == "site.test" and qtype == 28:
        records = [socket.inet_pton(socket.AF_INET6, "2001:db8::80")]
    elif name == "big.test" and qtype == 1:
        records = [bytes([203, 0, 113, i]) for i in range(1, 121)]
    elif name not in SERVICES and name != "site.test" and name != "big.test":
        hdr[3] = 0x83  # NXDOMAIN
    hdr[6:8] = struct.pack("!H", len(records)); hdr[8:12] = b"\0\0\0\0"
    out = bytes(hdr) + q[12:end]
    for r in records:
        out += b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 300, len(r)) + r
    log("dns", name, qtype, "from", peer, "at", at)
    return out

def dns_udp(at):
    # One socket per address, so each answer leaves from the address that was asked.
    s = socket.socket(socket.AF_INET6 if ":" in at else socket.AF_INET, socket.SOCK_DGRAM); s.bind((at, 53))
    while True:
        d, addr = s.recvfrom(4096)
        s.sendto(answer(d, addr[0], at)[:512], addr)

def dns_tcp():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 53)); s.listen(64)
    while True:
        c, peer = s.accept()
        def one(c=c, peer=peer):
            try:
                f = c.makefile("rb")
                while True:
                    n = f.read(2)
                    if len(n) < 2: break
                    a = answer(f.read(struct.unpack("!H", n)[0]), peer[0])
                    c.sendall(struct.pack("!H", len(a)) + a)
            finally:
                c.close()
        threading.Thread(target=one, daemon=True).start()

for f in (web, echo, discard, source, udp_sink, udp_quiet, udp_count, dns_tcp):
    threading.Thread(target=f, daemon=True).start()
for f in (web, echo, udp_sink, udp_quiet, udp_count):
    threading.Thread(target=f, args=(WEB6,), daemon=True).start()
for a in sys.argv[1:]:
    threading.Thread(target=udp_sink, args=(a,), daemon=True).start()
# .1 and 2001:db8:1::1 are the world's side of the client's own link: a name server on its subnet.
for a in (DNS, "203.0.113.54", "203.0.113.1", "2001:db8:1::1"):
    threading.Thread(target=dns_udp, args=(a,), daemon=True).start()
import time; time.sleep(0.5)
log("ready")
threading.Event().wait()
