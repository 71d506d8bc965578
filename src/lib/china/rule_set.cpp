// Parsing of the two lists and the lookups. Lookups sit on the path of every proxied connection:
// the name is lower-cased into a stack buffer, the suffix walk costs one hash probe per label, and
// the IP test is one binary search over a flat array of range starts.
#ifdef _WIN32
#include <ws2tcpip.h>  // inet_pton
#else
#include <arpa/inet.h>
#endif
#include <re2/re2.h>
#include <re2/set.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/text.h"
#include "lib/china/china.h"

namespace varkel::china {

namespace {

// A line longer than this ends the reading of its file (the lines before it are kept).
constexpr std::size_t kMaxLine = 1 << 20;

// Calls f on every trimmed, non-empty, non-comment line.
template <class F>
void eachLine(std::string_view data, F&& f) {
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return;
    line = text::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    f(line);
  }
}

// The hash of a name is taken from its last byte backwards, so walking a name from right to left
// yields the hash of every suffix on the way: the suffix walk hashes each byte once.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

inline std::uint64_t step(std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kFnvPrime; }

inline std::uint64_t finish(std::uint64_t h) {
  // FNV's low bits mix poorly; spread them before the table index takes them. Never 0 (empty slot).
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h | 1;
}

std::uint64_t hashName(std::string_view s) {
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = s.size(); i-- > 0;) h = step(h, s[i]);
  return finish(h);
}

// An open-addressing set of names over one arena of bytes. Built once, then only read. A slot is
// 8 bytes (a 32-bit tag of the hash and the entry's offset), so the table of the built-in list
// (about 2 MiB) stays mostly in cache; a probe that misses never touches the arena. Each arena
// entry is its length (LEB128) followed by its bytes.
class NameSet {
 public:
  void reserve(std::size_t names, std::size_t bytes) {
    std::size_t cap = 16;
    while (cap < names + names / 2 + 1) cap <<= 1;  // load factor at most 2/3
    rehash(cap);
    arena_.reserve(bytes);
  }

  void insert(std::string_view s) {
    // Offsets are 32-bit; no real list comes near 4 GiB.
    if (arena_.size() + s.size() + 8 > UINT32_MAX) return;
    if ((size_ + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::uint64_t h = hashName(s);
    std::uint32_t t = tag(h);
    std::size_t i = h & mask_;
    while (slots_[i].tag != 0) {
      if (slots_[i].tag == t && entry(slots_[i].off) == s) return;
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{t, static_cast<std::uint32_t>(arena_.size())};
    for (std::size_t n = s.size();; n >>= 7) {
      arena_.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
      if (n < 0x80) break;
    }
    arena_.append(s);
    size_++;
  }

  // h must be finish()ed.
  bool contains(std::string_view s, std::uint64_t h) const {
    if (slots_.empty()) return false;
    std::uint32_t t = tag(h);
    std::size_t i = h & mask_;
    while (true) {
      const Slot& sl = slots_[i];
      if (sl.tag == 0) return false;
      if (sl.tag == t && entry(sl.off) == s) return true;
      i = (i + 1) & mask_;
    }
  }
  bool contains(std::string_view s) const { return contains(s, hashName(s)); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void shrink() { arena_.shrink_to_fit(); }

 private:
  struct Slot {
    std::uint32_t tag = 0;  // 0: empty
    std::uint32_t off = 0;
  };
  // The index takes the low bits of the hash, the tag its high ones.
  static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) | 1; }

  std::string_view entry(std::uint32_t off) const {
    std::size_t len = 0;
    int shift = 0;
    const char* p = arena_.data() + off;
    while (true) {
      auto b = static_cast<unsigned char>(*p++);
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
      shift += 7;
    }
    return std::string_view(p, len);
  }

  void rehash(std::size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.tag == 0) continue;
      std::uint64_t h = hashName(entry(s.off));
      std::size_t i = h & mask_;
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Strict dotted-quad IPv4: four decimal parts 0-255, no leading zeros; "1.2.3", "01.2.3.4" and
// the like are not addresses.
bool parseIPv4(std::string_view s, std::uint32_t* out) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    std::uint32_t part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(s[i] - '0');
      if (part > 255) return false;
      i++;
    }
    if (i - start > 1 && s[start] == '0') return false;
    v = (v << 8) | part;
    if (++parts == 4) break;
    if (i >= s.size() || s[i] != '.') return false;
    i++;
  }
  if (i != s.size()) return false;
  *out = v;
  return true;
}

struct ParsedIP {
  bool isV4 = false;  // IPv4, or IPv4-mapped IPv6
  std::uint32_t v4 = 0;
  std::array<std::uint8_t, 16> v6{};
};

// Parses an IPv4 or IPv6 address text (no zone). No allocation.
bool parseIP(std::string_view s, ParsedIP* out) {
  if (s.find(':') == std::string_view::npos) {
    out->isV4 = true;
    return parseIPv4(s, &out->v4);
  }
  char buf[64];
  if (s.size() >= sizeof(buf)) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  if (inet_pton(AF_INET6, buf, out->v6.data()) != 1) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out->v6.data(), kMapped, 12) == 0) {
    out->isV4 = true;
    out->v4 = (std::uint32_t{out->v6[12]} << 24) | (std::uint32_t{out->v6[13]} << 16) |
              (std::uint32_t{out->v6[14]} << 8) | std::uint32_t{out->v6[15]};
  }
  return true;
}

// One IPv4 CIDR line: the network's first and last address. IPv6 networks and anything that is
// not CIDR text give false.
bool parseCIDR(std::string_view line, std::uint32_t* lo, std::uint32_t* hi) {
  std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return false;
  std::uint32_t addr = 0;
  if (!parseIPv4(line.substr(0, slash), &addr)) return false;
  std::string_view bits = line.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  unsigned n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 32) return false;
  std::uint32_t host = n == 0 ? 0xffffffffu : (n == 32 ? 0u : (0xffffffffu >> n));
  *lo = addr & ~host;
  *hi = *lo | host;
  return true;
}

bool stripBrackets(std::string_view* s) {
  bool any = false;
  if (!s->empty() && s->front() == '[') {
    s->remove_prefix(1);
    any = true;
  }
  if (!s->empty() && s->back() == ']') {
    s->remove_suffix(1);
    any = true;
  }
  return any;
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// A lower-cased copy of a name, on the stack for names of ordinary length.
class LowerName {
 public:
  explicit LowerName(std::string_view s) {
    char* dst = buf_.data();
    if (s.size() > buf_.size()) {
      heap_.resize(s.size());
      dst = heap_.data();
    }
    for (std::size_t i = 0; i < s.size(); i++) dst[i] = text::asciiLower(s[i]);
    view_ = std::string_view(dst, s.size());
  }
  std::string_view view() const { return view_; }

 private:
  std::array<char, 256> buf_;
  std::string heap_;
  std::string_view view_;
};

}  // namespace

struct RuleSet::Impl {
  NameSet suffix;
  NameSet full;
  std::vector<std::string> keywords;
  // Every pattern is compiled alone (that decides whether it counts); matching runs them all in
  // one pass through `regexSet` when it compiled, else one by one.
  std::vector<std::unique_ptr<re2::RE2>> regexps;
  std::unique_ptr<re2::RE2::Set> regexSet;
  // Ranges sorted by their first address; the starts apart, for a cache-friendly search.
  std::vector<std::uint32_t> lo;
  std::vector<std::uint32_t> hi;

  bool anyRegexp(std::string_view name) const {
    if (regexps.empty()) return false;
    if (regexSet) {
      re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
      if (regexSet->Match(re2::StringPiece(name.data(), name.size()), nullptr, &info)) return true;
      if (info.kind == re2::RE2::Set::kNoError) return false;
      // The combined automaton ran out of memory on this name: ask each pattern alone.
    }
    for (const auto& re : regexps) {
      if (re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re)) return true;
    }
    return false;
  }
};

RuleSet::RuleSet() : impl_(std::make_unique<Impl>()) {}
RuleSet::~RuleSet() = default;

std::shared_ptr<RuleSet> RuleSet::parse(std::string_view domains, std::string_view ips) {
  std::shared_ptr<RuleSet> rs(new RuleSet());
  Impl& im = *rs->impl_;

  // The lists hold about 110,000 names: size the table once instead of growing it step by step.
  im.suffix.reserve(static_cast<std::size_t>(std::count(domains.begin(), domains.end(), '\n')) + 1, domains.size());

  re2::RE2::Options opts;
  opts.set_log_errors(false);
  std::vector<const std::string*> patterns;
  std::string line;
  eachLine(domains, [&](std::string_view raw) {
    line.assign(raw);
    for (char& c : line) c = text::asciiLower(c);
    std::string_view l = line;
    if (l.starts_with("full:")) {
      im.full.insert(l.substr(5));
    } else if (l.starts_with("regexp:")) {
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(l.data() + 7, l.size() - 7), opts);
      if (re->ok()) im.regexps.push_back(std::move(re));
    } else if (l.starts_with("keyword:")) {
      im.keywords.emplace_back(l.substr(8));
    } else if (l.starts_with("domain:")) {
      im.suffix.insert(l.substr(7));
    } else {
      std::size_t cut = l.find_first_of(" \t@");
      im.suffix.insert(l.substr(0, cut));
    }
  });
  im.suffix.shrink();
  if (!im.regexps.empty()) {
    auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
    bool ok = true;
    for (const auto& re : im.regexps) {
      if (set->Add(re->pattern(), nullptr) < 0) {
        ok = false;
        break;
      }
    }
    if (ok && set->Compile()) im.regexSet = std::move(set);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  eachLine(ips, [&](std::string_view l) {
    std::uint32_t lo = 0, hi = 0;
    if (parseCIDR(l, &lo, &hi)) ranges.emplace_back(lo, hi);
  });
  // Equal starts keep their list order, so the search's "last range with lo <= v" is well defined.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  im.lo.reserve(ranges.size());
  im.hi.reserve(ranges.size());
  for (const auto& [lo, hi] : ranges) {
    im.lo.push_back(lo);
    im.hi.push_back(hi);
  }

  rs->info_.domains =
      static_cast<std::int64_t>(im.suffix.size() + im.full.size() + im.regexps.size() + im.keywords.size());
  rs->info_.ipRanges = static_cast<std::int64_t>(ranges.size());
  return rs;
}

void RuleSet::setOrigin(std::string source, std::optional<SystemTime> updatedAt, bool localTime) {
  info_.source = std::move(source);
  info_.updatedAt = updatedAt;
  info_.localTime = localTime;
}

bool RuleSet::isChineseIPv4(std::uint32_t v) const {
  const auto& lo = impl_->lo;
  // The number of ranges starting at or before v; only the last of them is looked at.
  std::size_t n = static_cast<std::size_t>(std::upper_bound(lo.begin(), lo.end(), v) - lo.begin());
  if (n == 0) return false;
  return impl_->hi[n - 1] >= v;
}

bool RuleSet::IsChineseIP(std::string_view address) const {
  ParsedIP ip;
  if (!parseIP(address, &ip) || !ip.isV4) return false;
  return isChineseIPv4(ip.v4);
}

bool RuleSet::IsChineseDomain(std::string_view name) const {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  LowerName lname(name);
  std::string_view n = lname.view();
  if (n == "cn" || endsWith(n, ".cn")) return true;
  const Impl& im = *impl_;
  if (!im.full.empty() && im.full.contains(n)) return true;

  // The suffix walk, right to left: at every dot the hash of the part after it is complete.
  if (!im.suffix.empty()) {
    std::uint64_t h = kFnvOffset;
    for (std::size_t i = n.size(); i-- > 0;) {
      if (n[i] == '.') {
        std::string_view rest = n.substr(i + 1);
        if (im.suffix.contains(rest, finish(h))) return true;
      }
      h = step(h, n[i]);
    }
    if (im.suffix.contains(n, finish(h))) return true;
  }

  for (const auto& k : im.keywords) {
    if (n.find(k) != std::string_view::npos) return true;
  }
  return im.anyRegexp(n);
}

bool RuleSet::IsChineseHost(std::string_view host) const {
  stripBrackets(&host);
  ParsedIP ip;
  if (parseIP(host, &ip)) return ip.isV4 && isChineseIPv4(ip.v4);
  return IsChineseDomain(host);
}

bool IsLAN(std::string_view host) {
  stripBrackets(&host);
  ParsedIP ip;
  if (parseIP(host, &ip)) {
    if (ip.isV4) {
      std::uint32_t v = ip.v4;
      return (v >> 24) == 127 ||             // loopback
             (v >> 24) == 10 ||              // private
             (v >> 20) == (0xac10u >> 4) ||  // 172.16.0.0/12
             (v >> 16) == 0xc0a8u ||         // 192.168.0.0/16
             (v >> 16) == 0xa9feu ||         // 169.254.0.0/16 link-local
             v == 0;                         // unspecified
    }
    const auto& b = ip.v6;
    static constexpr std::array<std::uint8_t, 16> kZero{};
    std::array<std::uint8_t, 16> loop{};
    loop[15] = 1;
    return b == kZero || b == loop ||                // unspecified, loopback
           (b[0] & 0xfe) == 0xfc ||                  // fc00::/7 unique local
           (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // fe80::/10 link-local
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  LowerName lname(host);
  std::string_view n = lname.view();
  if (n == "localhost" || endsWith(n, ".local") || endsWith(n, ".localhost")) return true;
  return n.find('.') == std::string_view::npos;
}

namespace internal {

std::string gunzip(std::string_view gz) {
  std::string out;
  if (gz.empty()) return out;
  z_stream zs{};
  // The gzip trailer holds the size (mod 2^32) of the last member: one allocation for ordinary
  // files, with a bound so that a lying trailer cannot ask for much.
  if (gz.size() >= 18) {
    auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(gz[gz.size() - 4 + i])); };
    std::size_t isize = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
    out.reserve(std::min(isize, gz.size() * 16));
  }
  // 16 + window bits: a gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::array<char, std::size_t{64} * 1024> buf;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream, as gzip readers do; anything else ends here.
      if (zs.avail_in == 0 || inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;  // damaged or cut data: keep what came out
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace internal

}  // namespace varkel::china
