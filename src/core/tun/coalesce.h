// Coalescing on the way back into the adapter, as a network card's receive offload does: TCP
// segments of one flow that the kernel handed over one after the other are written back as one
// offloaded segment, so the receiving socket takes one packet and answers with one
// acknowledgement instead of one per piece. Frames are the adapter's virtio-net header followed by
// an IPv4 packet whose addresses were already rewritten. Only what the kernel's own offload would
// merge is merged: in-sequence payload, the same acknowledgement, window-independent flags, options
// and segment size; anything else is left alone. One difference is taken where the kernel would
// flush: a timestamp option that moved on. The tail of one send is often stamped a tick after the
// offloaded packet before it, and written on its own it costs the receiver a packet and an
// acknowledgement of its own; the merged packet carries the newer stamps, the ones the receiver
// would keep of the two anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varkel::tun {

// A frame that later segments may be appended to: TCP offloaded as TSO4 (its segment size known)
// with a partial checksum at the usual place, only ACK (and PSH) set, some payload, and a payload
// made of whole segments.
bool coalesceStart(std::span<const uint8_t> frame);

// Both frames carry TCP of the same flow in the same direction (addresses and ports).
bool sameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Appends next's payload to the pending frame (the first pendingLen bytes of buf, a frame that
// coalesceStart took) when next continues it: the same flow, the sequence number right after the
// pending payload, the same acknowledgement, header and options (or both a lone timestamp option,
// next's no older), only ACK (and PSH) set, segments of the same size, and the result within
// 64 KiB and buf. The headers are updated (length, IP checksum, PSH, the newest window and
// timestamp, the partial transport checksum of the new length). Returns
// false, changing nothing, when next cannot be appended.
bool coalesceAppend(std::span<uint8_t> buf, std::size_t& pendingLen, std::span<const uint8_t> next);

}  // namespace varkel::tun
