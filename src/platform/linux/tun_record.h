// What global mode changed outside its adapter, kept in a small file of the state directory from
// just before the change until it is undone, so that a run that was killed can be undone by the
// next start: the physical interface's rp_filter with its value before, and the host routes of the
// system's name servers through the adapter.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varkel::platform {

struct TunRecord {
  std::string adapter;              // the adapter the routes go through
  std::string rpIface;              // whose rp_filter was relaxed ("" for none)
  int rpBefore = -1;                // its value before (0, 1 or 2)
  std::vector<std::string> routes;  // host routes' destinations ("203.0.113.1/32", "2001:db8::1/128")

  bool empty() const { return rpIface.empty() && routes.empty(); }
};

// One line per item: "adapter NAME", "rp_filter IFACE VALUE", "route PREFIX".
std::string formatTunRecord(const TunRecord& r);
// Nothing for a text that is not such a record. An interface name that could leave its /proc
// folder, a value out of range or a route that is not an address prefix makes the whole record
// invalid, so nothing is written on the strength of a damaged file.
std::optional<TunRecord> parseTunRecord(const std::string& text);

}  // namespace varkel::platform
