// The two list parsers and the lookups on what they built. Input: the domain list, a NUL byte,
// the IP list. Every plain name of the domain list must be found again after parsing, and every
// line must be safe to look up as a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/china/china.h"

using namespace varkel::china;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nul = in.find('\0');
  std::string_view domains = in.substr(0, nul);
  std::string_view ips = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  auto rs = RuleSet::parse(domains, ips);
  auto dl = lines(domains);
  auto il = lines(ips);
  if (rs->info().domains < 0 || static_cast<std::size_t>(rs->info().domains) > dl.size()) std::abort();
  if (rs->info().ipRanges < 0 || static_cast<std::size_t>(rs->info().ipRanges) > il.size()) std::abort();

  for (std::string_view raw : dl) {
    std::string_view line = trim(raw);
    (void)rs->IsChineseHost(line);
    (void)IsLAN(line);
    if (line.empty() || line.front() == '#' || line.find(':') != std::string_view::npos) continue;
    std::string name(line.substr(0, line.find_first_of(" \t@")));
    // One trailing dot is dropped by the lookup, so such a name is a different key.
    if (name.empty() || name.back() == '.') continue;
    if (!rs->IsChineseDomain(name)) std::abort();
  }
  for (std::string_view raw : il) {
    std::string_view line = trim(raw);
    (void)rs->IsChineseIP(line.substr(0, line.find('/')));
    (void)rs->IsChineseHost(line);
  }
  (void)rs->IsChineseHost(in);
  (void)IsLAN(in);
  return 0;
}
