# Client-side probes run inside the client namespace.
#   probe.py dns SERVER NAME QTYPE udp|tcp  -> "rcode=R tc=T an=N" (or "timeout")
#   probe.py echo HOST PORT BYTES MODE      -> "ok BYTES" when the echo came back byte-exact; MODE "halfclose"
#                                              shuts the sending side after the data, "whole" waits for every
#                                              byte before closing
#   probe.py hold HOST PORT SECONDS         -> keeps one connection open, prints "held"
#   probe.py udp HOST PORT                  -> "answer" or "timeout"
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
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)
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

{"dns": dns, "echo": echo, "udp": udp, "hold": hold}[sys.argv[1]](*sys.argv[2:])
