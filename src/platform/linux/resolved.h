// systemd-resolved over its D-Bus API (org.freedesktop.resolve1.Manager on the system bus): the
// DNS server and routing domain of one link, and their removal.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace varkel::platform::resolved {

// Whether systemd-resolved runs: its name has an owner on the system bus. Nothing is started to
// find out (a system without it stays without it).
bool running();
// The link's DNS server (IPv4 text) and "~." as its one routing domain, so that every name goes
// to that server.
Error setLinkDNS(int ifindex, const std::string& server);
// The link's DNS settings back to what the system had.
Error revertLink(int ifindex);

}  // namespace varkel::platform::resolved
