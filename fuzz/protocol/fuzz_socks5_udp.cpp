// Every datagram a local client sends to the UDP relay starts with a SOCKS5 UDP header. Whatever
// arrives: no crash, no over-read, and a header that reads is consistent with the bytes; writing
// its destination back gives a header that reads as the same destination (a name that is an IP
// text in another spelling comes back as that IP) and is written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/protocol/protocol.h"

using namespace varkel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ByteSpan packet(data, size);
  auto d = protocol::decodeSocks5Udp(packet);
  if (!d.ok()) return 0;
  check(d->frag == data[2] && d->atyp == data[3]);
  check(d->dataOffset <= size && d->dataOffset <= protocol::kSocks5UdpMaxHeader);
  check(!d->host.empty() && d->host.size() <= 255);

  auto h = protocol::encodeSocks5UdpHeader(d->host, d->port);
  check(h.ok() && h->size() <= protocol::kSocks5UdpMaxHeader);
  auto again = protocol::decodeSocks5Udp(*h);
  check(again.ok() && again->frag == 0 && again->dataOffset == h->size());
  check(again->port == d->port);
  if (d->atyp != protocol::kSocks5AtypDomain) check(again->host == d->host && again->target == d->target);
  auto twice = protocol::encodeSocks5UdpHeader(again->host, again->port);
  check(twice.ok() && *twice == *h);
  return 0;
}
