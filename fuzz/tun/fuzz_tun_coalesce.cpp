// Frames written back into the adapter are coalesced from what any local sender put on the
// routes: an input is two frames (a two-byte length, the first frame, then the second). Appending
// must stay inside its buffer, leave the pending packet plus exactly the appended payload, and leave a
// packet that still parses as the same flow with a valid IP header checksum.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/tun/coalesce.h"
#include "core/tun/packet.h"

using namespace varkel::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::size_t firstLen = std::size_t(data[0]) << 8 | data[1];
  if (firstLen > size - 2) return 0;
  std::vector<uint8_t> buf(sizeof(VnetHeader) + 65535);
  std::memcpy(buf.data(), data + 2, firstLen);
  std::span<const uint8_t> next(data + 2 + firstLen, size - 2 - firstLen);
  std::size_t pending = firstLen;
  (void)sameFlow(std::span<const uint8_t>(buf.data(), pending), next);
  if (!coalesceStart(std::span<const uint8_t>(buf.data(), pending))) return 0;
  auto before = parseIPv4(std::span<const uint8_t>(buf.data() + sizeof(VnetHeader), pending - sizeof(VnetHeader)));
  if (!before) std::abort();
  if (!coalesceAppend(buf, pending, next)) {
    if (pending != firstLen) std::abort();
    return 0;
  }
  // Bytes after the IP length (padding) are not part of the packet and are not kept.
  auto nextInfo = parseIPv4(next.subspan(sizeof(VnetHeader)));
  if (!nextInfo || pending != sizeof(VnetHeader) + before->length + (nextInfo->length - nextInfo->payload))
    std::abort();
  std::span<const uint8_t> out(buf.data() + sizeof(VnetHeader), pending - sizeof(VnetHeader));
  auto after = parseIPv4(out);
  if (!after || after->src != before->src || after->dst != before->dst || after->sport != before->sport ||
      after->dport != before->dport || after->seq != before->seq) {
    std::abort();
  }
  if (inetChecksum(out.subspan(0, 20)) != 0) std::abort();
  return 0;
}
