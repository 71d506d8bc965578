// Lookup speed of the China rules against a straightforward reference built in the same run:
// std::unordered_set<std::string> with one std::string per suffix, each regular expression run
// alone, std::upper_bound over (lo, hi) pairs. Also the time to load the built-in lists.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/china/china.h"

using namespace varkel::china;
using Clock = std::chrono::steady_clock;

namespace {

// The reference: what a direct transcription of the rules would do.
struct Reference {
  std::unordered_set<std::string> suffix, full;
  std::vector<std::unique_ptr<re2::RE2>> regexps;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;

  bool domain(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    if (name == "cn" || (name.size() > 3 && name.compare(name.size() - 3, 3, ".cn") == 0)) return true;
    if (full.count(name)) return true;
    std::string rest = name;
    while (true) {
      if (suffix.count(rest)) return true;
      auto dot = rest.find('.');
      if (dot == std::string::npos) break;
      rest = rest.substr(dot + 1);
    }
    for (const auto& re : regexps) {
      if (re2::RE2::PartialMatch(name, *re)) return true;
    }
    return false;
  }
  bool ip(uint32_t v) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), v, [](uint32_t x, const auto& r) { return x < r.first; });
    if (it == ranges.begin()) return false;
    return std::prev(it)->second >= v;
  }
};

Reference build_reference(const std::string& domains, const std::string& ips) {
  Reference ref;
  ref.suffix.reserve(120000);
  std::size_t pos = 0;
  while (pos < domains.size()) {
    std::size_t nl = domains.find('\n', pos);
    if (nl == std::string::npos) nl = domains.size();
    std::string line = domains.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("full:", 0) == 0) {
      ref.full.insert(line.substr(5));
    } else if (line.rfind("regexp:", 0) == 0) {
      auto re = std::make_unique<re2::RE2>(line.substr(7));
      if (re->ok()) ref.regexps.push_back(std::move(re));
    } else {
      ref.suffix.insert(line.substr(0, line.find_first_of(" \t@")));
    }
  }
  pos = 0;
  while (pos < ips.size()) {
    std::size_t nl = ips.find('\n', pos);
    if (nl == std::string::npos) nl = ips.size();
    std::string line = ips.substr(pos, nl - pos);
    pos = nl + 1;
    unsigned a, b, c, d, n;
    if (std::sscanf(line.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &n) != 5) continue;
    uint32_t v = (a << 24) | (b << 16) | (c << 8) | d;
    uint32_t host = n == 0 ? 0xffffffffu : (n == 32 ? 0 : 0xffffffffu >> n);
    ref.ranges.emplace_back(v & ~host, (v & ~host) | host);
  }
  std::sort(ref.ranges.begin(), ref.ranges.end());
  return ref;
}

template <class F>
double per_second(std::size_t n_items, F&& f) {
  // Repeat until at least 0.3 s has passed.
  std::size_t total = 0;
  auto start = Clock::now();
  std::chrono::duration<double> spent{};
  do {
    f();
    total += n_items;
    spent = Clock::now() - start;
  } while (spent.count() < 0.3);
  return static_cast<double>(total) / spent.count();
}

volatile std::size_t g_sink;

}  // namespace

int main() {
  std::string dgz(internal::builtinDomainsGz()), igz(internal::builtinIPsGz());

  // Load: decompress and parse both lists, best of five.
  double best_load = 1e9;
  for (int i = 0; i < 5; i++) {
    auto t0 = Clock::now();
    auto rs = RuleSet::parse(internal::gunzip(dgz), internal::gunzip(igz));
    std::chrono::duration<double, std::milli> ms = Clock::now() - t0;
    best_load = std::min(best_load, ms.count());
    g_sink = static_cast<std::size_t>(rs->info().domains);
  }
  std::string domains = internal::gunzip(dgz), ips = internal::gunzip(igz);
  double best_ref_load = 1e9;
  for (int i = 0; i < 3; i++) {
    auto t0 = Clock::now();
    Reference r = build_reference(internal::gunzip(dgz), internal::gunzip(igz));
    std::chrono::duration<double, std::milli> ms = Clock::now() - t0;
    best_ref_load = std::min(best_ref_load, ms.count());
    g_sink = r.suffix.size();
  }
  Reference ref = build_reference(domains, ips);
  Rules rules(std::vector<std::string>{}, std::vector<std::string>{});
  auto set = rules.current();

  // Names: hits are subdomains of list entries, misses are foreign names of similar shape.
  std::mt19937 rng(42);
  std::vector<std::string> listed;
  for (std::size_t pos = 0; pos < domains.size();) {
    std::size_t nl = domains.find('\n', pos);
    if (nl == std::string::npos) nl = domains.size();
    std::string line = domains.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.find(':') == std::string::npos) listed.push_back(line);
  }
  std::vector<std::string> hits, misses;
  for (int i = 0; i < 4096; i++) {
    hits.push_back("www." + listed[rng() % listed.size()]);
    misses.push_back("img" + std::to_string(rng() % 1000) + ".static" + std::to_string(rng() % 1000) + ".example-" +
                     std::to_string(rng() % 100) + ".com");
  }
  std::vector<uint32_t> addrs;
  for (int i = 0; i < 4096; i++) addrs.push_back(static_cast<uint32_t>(rng()));
  std::vector<std::string> addr_texts;
  for (uint32_t v : addrs) {
    addr_texts.push_back(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255));
  }
  // The two sides must agree before their speeds are compared.
  std::size_t disagree = 0;
  for (const auto& n : hits) disagree += set->IsChineseDomain(n) != ref.domain(n);
  for (const auto& n : misses) disagree += set->IsChineseDomain(n) != ref.domain(n);
  for (uint32_t v : addrs) disagree += set->isChineseIPv4(v) != ref.ip(v);

  auto run = [&](const char* what, std::size_t n, auto ours, auto theirs) {
    double a = per_second(n, ours), b = per_second(n, theirs);
    std::printf("%-34s %12.0f lookups/s   reference %12.0f lookups/s   ratio %.2fx\n", what, a, b, a / b);
  };
  run(
      "domain, listed (www.<entry>)", hits.size(),
      [&] {
        for (const auto& n : hits) g_sink = g_sink + rules.IsChineseDomain(n);
      },
      [&] {
        for (const auto& n : hits) g_sink = g_sink + ref.domain(n);
      });
  run(
      "domain, not listed", misses.size(),
      [&] {
        for (const auto& n : misses) g_sink = g_sink + rules.IsChineseDomain(n);
      },
      [&] {
        for (const auto& n : misses) g_sink = g_sink + ref.domain(n);
      });
  run(
      "IPv4 number", addrs.size(),
      [&] {
        for (uint32_t v : addrs) g_sink = g_sink + rules.isChineseIPv4(v);
      },
      [&] {
        for (uint32_t v : addrs) g_sink = g_sink + ref.ip(v);
      });
  run(
      "host, IPv4 text (IsChineseHost)", addr_texts.size(),
      [&] {
        for (const auto& t : addr_texts) g_sink = g_sink + rules.IsChineseHost(t);
      },
      [&] {
        for (const auto& t : addr_texts) {
          unsigned a, b, c, d;
          std::sscanf(t.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
          g_sink = g_sink + ref.ip((a << 24) | (b << 16) | (c << 8) | d);
        }
      });
  // The cost of the snapshot once a downloaded set is in use: the same lists loaded as cached
  // files, looked up through Rules; the reference here is the set itself, without the snapshot.
  char dir_template[] = "/tmp/china_bench.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 2;
  std::string dir = dir_template;
  if (!internal::writeAtomic(dir + "/" + kDomainsFile, domains).ok() ||
      !internal::writeAtomic(dir + "/" + kIPsFile, ips).ok() || !rules.LoadCached(dir).ok()) {
    return 2;
  }
  std::remove((dir + "/" + kDomainsFile).c_str());
  std::remove((dir + "/" + kIPsFile).c_str());
  std::remove(dir.c_str());
  auto loaded = rules.current();
  run(
      "downloaded set via Rules vs set", hits.size(),
      [&] {
        for (const auto& n : hits) g_sink = g_sink + rules.IsChineseDomain(n);
      },
      [&] {
        for (const auto& n : hits) g_sink = g_sink + loaded->IsChineseDomain(n);
      });
  run(
      "IPv4, downloaded set via Rules vs set", addrs.size(),
      [&] {
        for (uint32_t v : addrs) g_sink = g_sink + rules.isChineseIPv4(v);
      },
      [&] {
        for (uint32_t v : addrs) g_sink = g_sink + loaded->isChineseIPv4(v);
      });
  std::printf("load built-in lists (gunzip + parse): %.1f ms   reference %.1f ms   ratio %.2fx\n", best_load,
              best_ref_load, best_ref_load / best_load);
  std::printf("built-in: %lld domain rules, %lld IP ranges; answers differing from the reference: %zu\n",
              static_cast<long long>(set->info().domains), static_cast<long long>(set->info().ipRanges), disagree);
  return disagree == 0 ? 0 : 1;
}
