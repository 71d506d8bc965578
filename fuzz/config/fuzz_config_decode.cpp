// The configuration decoder over arbitrary bytes: it either fails cleanly or gives a record that
// encodes to a file which decodes back to the same stored values. A file nested deeper than the
// bound fails, and no legacy key is read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../json_depth.h"
#include "core/config/config.h"

using varkel::config::Config;

namespace {

bool sameStored(const Config& a, const Config& b) {
  return a.BrokerURL == b.BrokerURL && a.UID == b.UID && a.Secret == b.Secret && a.SocksAddr == b.SocksAddr &&
         a.Socks5Enabled == b.Socks5Enabled && a.HTTPAddr == b.HTTPAddr && a.ControlAddr == b.ControlAddr &&
         a.Mode == b.Mode && a.ForceExit == b.ForceExit && a.BlockLAN == b.BlockLAN && a.ProxyChina == b.ProxyChina &&
         a.DeviceID == b.DeviceID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Config defaults;
  auto decoded = decodeConfig(bytes, defaults);
  auto legacy = varkel::config::decodeLegacyKeys(bytes);
  if (varkel::fuzz::jsonDepth(bytes) > varkel::kMaxJsonDepth && (decoded.ok() || legacy.any())) std::abort();
  if (!decoded.ok()) return 0;
  std::string text = encodeConfig(*decoded);
  auto again = decodeConfig(text, defaults);
  if (!again.ok()) std::abort();
  // Empty left-out strings read back as their defaults; every other value survives the trip.
  if (!sameStored(*decoded, *again)) std::abort();
  for (auto m : {&Config::Socks5Addr, &Config::DnsUpstream, &Config::SelectedNode}) {
    const std::string& want = (*decoded).*m;
    if ((*again).*m != (want.empty() ? defaults.*m : want)) std::abort();
  }
  return 0;
}
