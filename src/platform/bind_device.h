// Pinning an outgoing socket to the interface of its local address. The Linux side lives in
// platform/linux/bind_device.cpp.
//
// Linux chooses the outgoing interface by destination, so binding a socket to the physical
// interface's address alone does not keep it off the TUN adapter's half-default routes; the
// socket must also be bound to that interface (SO_BINDTODEVICE).
#pragma once

#include <string>

#include "lib/base/error.h"

namespace varkel::platform {

// Binds fd to the interface that holds ip (IPv4 or IPv6 text). Errors:
// "bind to device: bad address %q", "bind to device: no interface has address %s",
// "bind to device %s: <system error>".
Error bindToAddressDevice(int fd, const std::string& ip);

}  // namespace varkel::platform
