# A stand-in for systemd-resolved on a private bus (the address in argv[1]): owns
# org.freedesktop.resolve1, answers the Manager's SetLinkDNS, SetLinkDomains and RevertLink, and
# prints each call as "SetLinkDNS <ifindex> <family>:<address>", "SetLinkDomains <ifindex>
# <domain>:<routing-only>", "RevertLink <ifindex>". Prints "ready" once it owns the name.
import socket, sys
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.resolve1.Manager">
<method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
<method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
<method name="RevertLink"><arg type="i" direction="in"/></method>
</interface></node>"""

def log(*a):
    print(*a, flush=True)

def call(conn, sender, path, iface, method, params, inv):
    p = params.unpack()
    if method == "SetLinkDNS":
        servers = ["%d:%s" % (f, socket.inet_ntop(socket.AF_INET if f == socket.AF_INET else socket.AF_INET6, bytes(a)))
                   for f, a in p[1]]
        log("SetLinkDNS", p[0], " ".join(servers))
    elif method == "SetLinkDomains":
        log("SetLinkDomains", p[0], " ".join("%s:%s" % (d, str(r).lower()) for d, r in p[1]))
    else:
        log("RevertLink", p[0])
    inv.return_value(None)

conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
info = Gio.DBusNodeInfo.new_for_xml(XML)
conn.register_object("/org/freedesktop/resolve1", info.interfaces[0], call, None, None)
conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
               GLib.Variant("(su)", ("org.freedesktop.resolve1", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
log("ready")
GLib.MainLoop().run()
