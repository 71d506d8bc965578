# Counts, on one interface of the world namespace, the IP packets from the client's physical
# addresses to any destination but the services' address: what the world sees of traffic that did
# not go through the node. Prints "seen N" whenever the count grows (and "seen 0" once ready).
import socket, struct, sys

IFACE, SRC4, SRC6, SERVICES = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ETH_P_ALL = 0x0003
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
s.bind((IFACE, 0))
src4, src6 = socket.inet_aton(SRC4), socket.inet_pton(socket.AF_INET6, SRC6)
services = socket.inet_aton(SERVICES)
seen = 0
print("seen 0", flush=True)
while True:
    frame, addr = s.recvfrom(65535)
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    kind = struct.unpack("!H", frame[12:14])[0]
    ip = frame[14:]
    hit = False
    if kind == 0x0800 and len(ip) >= 20:
        hit = ip[12:16] == src4 and ip[16:20] != services
    elif kind == 0x86DD and len(ip) >= 40:
        # NDP and MLD are the link's own; TCP, UDP and ping are traffic.
        hit = ip[8:24] == src6 and ip[6] in (6, 17, 58) and not (ip[6] == 58 and len(ip) > 40 and 130 <= ip[40] <= 143)
    if hit:
        seen += 1
        print("seen", seen, flush=True)
