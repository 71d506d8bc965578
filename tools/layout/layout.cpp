#include "tools/layout/layout.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

namespace varkel::layout {
namespace {

namespace fs = std::filesystem;

// The floors of src/core, bottom first. A folder includes only folders on lower floors, so each
// floor builds, tests and reads with nothing above it. A new folder gets a row here.
struct FloorRow {
  std::string_view folder;
  int floor;
};
constexpr FloorRow kFloors[] = {
    {"http", 1},        // the control HTTP server, its guard, the route table type
    {"config", 1},      // config::Config, its file, the configuration store
    {"tunnel", 2},      // the exchanger: broker session, bridges, direct node
    {"apibase", 2},     // the API base race and cache
    {"dns", 2},         // the resolver
    {"traffic", 3},     // the router, relay, counters, the SOCKS5 and HTTP proxies
    {"tun", 4},         // global mode's adapter and packet path
    {"account", 4},     // the account side
    {"update", 4},      // the version check
    {"connection", 5},  // connection control
    {"service", 6},     // the control record, Start, Run, the route table, status
};
constexpr std::string_view kFloorTable = "kFloors in tools/layout/layout.cpp";

// src/core/page holds the page's HTML, script and style sources, assembled at build time.
constexpr std::string_view kPageFolder = "core/page";

// Who may include an operating system's implementation under src/platform/<os>/: the platform
// itself, the program entries that wire it, and the tests of the implementations.
constexpr std::string_view kOsIncluderPrefixes[] = {"src/platform/", "src/bin/", "tests/platform/"};
constexpr std::string_view kOsIncluderFiles[] = {"tests/tun/netlink_test.cpp"};

// Trees read for the platform rule only; src/ is read for every rule.
constexpr std::string_view kOtherTrees[] = {"tests", "bench", "tools", "fuzz"};

constexpr std::string_view kSourceExtensions[] = {".h", ".hpp", ".cpp", ".cc"};

// ---- the include reader -------------------------------------------------------------------------

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t skipBlanks(std::string_view line, size_t i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// The identifier or number that ends just before position i (digit separators included).
std::string_view tokenBefore(std::string_view line, size_t i) {
  size_t start = i;
  while (start > 0 && (isIdentChar(line[start - 1]) || line[start - 1] == '\'')) --start;
  return line.substr(start, i - start);
}

// A quote at i opens a raw string when an R prefix (R, u8R, uR, UR, LR) stands right before it.
bool opensRawString(std::string_view line, size_t i) {
  std::string_view prefix = tokenBefore(line, i);
  return prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
}

// A quote at i separates digits (1'000) when it stands inside a number.
bool isDigitSeparator(std::string_view line, size_t i) {
  std::string_view token = tokenBefore(line, i);
  return !token.empty() && token[0] >= '0' && token[0] <= '9';
}

// The position after the literal that opens at i; a literal left open ends with its line.
size_t skipLiteral(std::string_view line, size_t i) {
  char quote = line[i];
  for (size_t j = i + 1; j < line.size(); ++j) {
    if (line[j] == '\\') {
      ++j;
    } else if (line[j] == quote) {
      return j + 1;
    }
  }
  return line.size();
}

// Comments and raw strings are the only things that carry from one line to the next.
struct LexState {
  enum class In { kCode, kBlockComment, kRawString } in = In::kCode;
  std::string rawEnd;
};

void lexRest(std::string_view line, size_t i, LexState& st) {
  while (i < line.size()) {
    if (st.in == LexState::In::kBlockComment) {
      size_t end = line.find("*/", i);
      if (end == std::string_view::npos) return;
      st.in = LexState::In::kCode;
      i = end + 2;
    } else if (st.in == LexState::In::kRawString) {
      size_t end = line.find(st.rawEnd, i);
      if (end == std::string_view::npos) return;
      st.in = LexState::In::kCode;
      i = end + st.rawEnd.size();
    } else {
      char c = line[i];
      char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (c == '/' && next == '/') return;
      if (c == '/' && next == '*') {
        st.in = LexState::In::kBlockComment;
        i += 2;
      } else if (c == '"' && opensRawString(line, i)) {
        size_t open = line.find('(', i + 1);
        if (open == std::string_view::npos) return;
        st.rawEnd = ")" + std::string(line.substr(i + 1, open - i - 1)) + "\"";
        st.in = LexState::In::kRawString;
        i = open + 1;
      } else if (c == '"' || (c == '\'' && !isDigitSeparator(line, i))) {
        i = skipLiteral(line, i);
      } else {
        ++i;
      }
    }
  }
}

// ---- folders ------------------------------------------------------------------------------------

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

Part partOf(std::string_view folder) {
  if (folder.starts_with("lib/")) return Part::kLib;
  if (folder == "platform" || folder.starts_with("platform/")) return Part::kPlatform;
  if (folder.starts_with("core/")) return Part::kCore;
  return Part::kBin;
}

std::string_view coreName(std::string_view folder) { return folder.substr(std::string_view("core/").size()); }

// The position of a core folder in the floor table, after every row when it has none.
size_t floorRowIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kFloors); ++i) {
    if (kFloors[i].folder == name) return i;
  }
  return std::size(kFloors);
}

// Folders in map order: lib/base, the other libs, the platform interfaces and implementations,
// core by floor (in table order on a floor), then the program entries.
auto mapOrderKey(const std::string& folder) {
  Part part = partOf(folder);
  int group = 0;
  size_t row = 0;
  if (part == Part::kLib) group = folder == "lib/base" ? 0 : 1;
  if (part == Part::kPlatform) group = folder == "platform" ? 0 : 1;
  if (part == Part::kCore) {
    int floor = coreFloor(coreName(folder));
    group = floor == 0 ? 100 : floor;
    row = floorRowIndex(coreName(folder));
  }
  return std::make_tuple(static_cast<int>(part), group, row, folder);
}

bool mapOrder(const std::string& a, const std::string& b) { return mapOrderKey(a) < mapOrderKey(b); }

// How high a folder sits, to tell which include of a cycle climbs the most.
int level(const std::string& folder) {
  switch (partOf(folder)) {
    case Part::kLib: return 0;
    case Part::kPlatform: return 1;
    case Part::kCore: return 2 + coreFloor(coreName(folder));
    case Part::kBin: break;
  }
  return 100;
}

std::string floorLabel(const std::string& folder) {
  switch (partOf(folder)) {
    case Part::kLib: return "lib";
    case Part::kPlatform: return "platform";
    case Part::kBin: return "bin";
    case Part::kCore: break;
  }
  if (folder == kPageFolder) return "-";
  int floor = coreFloor(coreName(folder));
  return floor == 0 ? "?" : std::to_string(floor);
}

std::string floorText(std::string_view folder) {
  return std::string(folder) + " (floor " + std::to_string(coreFloor(coreName(folder))) + ")";
}

// ---- reading the tree ---------------------------------------------------------------------------

struct FoundInclude {
  Site site;
  std::string target;  // the included file relative to the root, or "" when outside the tree
};

bool isSourceFile(const fs::path& p) {
  std::string ext = p.extension().string();
  return std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), ext) != std::end(kSourceExtensions);
}

bool escapes(const fs::path& p) { return p.empty() || p.is_absolute() || *p.begin() == ".."; }

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Where the build finds a quoted include: next to the including file, then under src/, then under
// the root (tests/ and tools/ headers). One found nowhere (a generated header, or a file that does
// not exist yet) is read as a path under src/, so a wrong include is still judged by its text.
std::string resolve(const fs::path& root, const std::string& file, const std::string& text) {
  fs::path inc = fs::path(text).lexically_normal();
  if (inc.is_absolute()) return "";
  for (const fs::path& candidate :
       {(fs::path(file).parent_path() / inc).lexically_normal(), (fs::path("src") / inc).lexically_normal(), inc}) {
    if (!escapes(candidate) && isFile(root / candidate)) return candidate.generic_string();
  }
  fs::path underSrc = (fs::path("src") / inc).lexically_normal();
  return escapes(underSrc) ? "" : underSrc.generic_string();
}

// Every source file under root/tree, relative to root, or an error.
std::optional<std::string> listSources(const fs::path& root, std::string_view tree, std::vector<std::string>& files) {
  fs::path dir = root / tree;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && isSourceFile(it->path())) {
      files.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  if (ec) return "cannot read " + dir.string() + ": " + ec.message();
  return std::nullopt;
}

// ---- the rules ----------------------------------------------------------------------------------

class Checker {
 public:
  void addSourceFile(const std::string& file) {
    std::string folder = folderOf(std::string_view(file).substr(4));
    if (folder.empty()) {
      report(Site{file, 0, ""}, "folder",
             "a source file of src/ belongs in lib/<name>/, core/<name>/, platform/ or bin/<name>/");
      return;
    }
    folders_.insert(folder);
    if (folder == kPageFolder) {
      report(Site{file, 0, ""}, "page", "core/page holds the page's sources, no C++");
    } else if (partOf(folder) == Part::kCore && coreFloor(coreName(folder)) == 0) {
      unknownCore_.emplace(folder, Site{"src/" + folder, 0, ""});
    }
  }

  void addInclude(const FoundInclude& inc) {
    const Site& site = inc.site;
    checkOsInclude(inc);
    if (!site.file.starts_with("src/") || !inc.target.starts_with("src/")) return;
    std::string from = folderOf(std::string_view(site.file).substr(4));
    std::string to = folderOf(std::string_view(inc.target).substr(4));
    if (from.empty() || to.empty() || from == to) return;
    folders_.insert(to);
    EdgeCount& edge = edges_[{from, to}];
    if (edge.count++ == 0) edge.first = site;
    checkDirection(from, to, site);
  }

  Layout finish() {
    for (const auto& [folder, site] : unknownCore_) {
      report(site, "unknown-folder",
             folder + " is not in the floor table (" + std::string(kFloorTable) + "): give it a floor there");
    }
    std::sort(violations_.begin(), violations_.end(), [](const Violation& a, const Violation& b) {
      return std::tie(a.file, a.line, a.message) < std::tie(b.file, b.line, b.message);
    });
    findCycles();
    Layout layout;
    layout.folders.assign(folders_.begin(), folders_.end());
    std::sort(layout.folders.begin(), layout.folders.end(), mapOrder);
    layout.edges = std::move(edges_);
    layout.violations = std::move(violations_);
    return layout;
  }

 private:
  void report(const Site& site, std::string rule, std::string message) {
    violations_.push_back(Violation{site.file, site.line, site.include, std::move(rule), std::move(message)});
  }

  void checkOsInclude(const FoundInclude& inc) {
    std::vector<std::string> parts = splitPath(inc.target);
    if (parts.size() < 4 || parts[0] != "src" || parts[1] != "platform") return;
    const std::string& file = inc.site.file;
    for (std::string_view prefix : kOsIncluderPrefixes) {
      if (file.starts_with(prefix)) return;
    }
    for (std::string_view allowed : kOsIncluderFiles) {
      if (file == allowed) return;
    }
    report(inc.site, "platform-os",
           "platform/" + parts[2] +
               "/ is an implementation, seen only by src/platform, src/bin and the tests of the implementation: "
               "include the interface in src/platform/");
  }

  void checkDirection(const std::string& from, const std::string& to, const Site& site) {
    Part fromPart = partOf(from);
    Part toPart = partOf(to);
    if (toPart > fromPart) {
      switch (fromPart) {
        case Part::kLib: report(site, "parts", "lib/ folders include only lib/ folders, not " + to); return;
        case Part::kPlatform:
          report(site, "parts", "platform/ includes only lib/ and platform/ folders, not " + to);
          return;
        case Part::kCore: report(site, "parts", "core/ never includes a program entry (" + to + ")"); return;
        case Part::kBin: return;
      }
    }
    if (from == "lib/base" && toPart == Part::kLib) {
      report(site, "lib-base", "lib/base is the bottom of lib/ and includes no other lib folder (" + to + ")");
    }
    if (fromPart != Part::kCore || toPart != Part::kCore) return;
    if (to == kPageFolder) {
      report(site, "page", "core/page holds no C++ to include");
      return;
    }
    int fromFloor = coreFloor(coreName(from));
    int toFloor = coreFloor(coreName(to));
    if (toFloor == 0) unknownCore_.emplace(to, site);
    if (fromFloor == 0 || toFloor == 0) return;  // reported once as an unknown folder
    if (toFloor >= fromFloor) {
      report(site, "floors", floorText(from) + " includes only lower floors, not " + floorText(to));
    }
  }

  // Every shortest cycle through an include edge, once each, reported at the include that climbs
  // the most (the one that most likely went the wrong way).
  void findCycles() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, edge] : edges_) out[key.first].push_back(key.second);

    std::set<std::vector<std::string>> seen;
    std::vector<Violation> cycles;
    for (const auto& [key, edge] : edges_) {
      const auto& [from, to] = key;
      std::vector<std::string> path = shortestPath(out, to, from);  // back to where the include came from
      if (path.empty()) continue;
      std::vector<std::string> cycle{from, to};
      cycle.insert(cycle.end(), path.begin(), path.end() - 1);  // the path ends at from again
      // Start the cycle at its most climbing include; on a tie, at the smallest name.
      size_t start = 0;
      auto climb = [&](size_t i) { return level(cycle[(i + 1) % cycle.size()]) - level(cycle[i]); };
      for (size_t i = 1; i < cycle.size(); ++i) {
        if (climb(i) > climb(start) || (climb(i) == climb(start) && cycle[i] < cycle[start])) start = i;
      }
      std::rotate(cycle.begin(), cycle.begin() + static_cast<std::ptrdiff_t>(start), cycle.end());
      if (!seen.insert(cycle).second) continue;

      std::string text = cycle[0];
      std::string rest;
      for (size_t i = 0; i < cycle.size(); ++i) {
        const std::string& a = cycle[i];
        const std::string& b = cycle[(i + 1) % cycle.size()];
        text += " -> " + b;
        if (i > 0) {
          const Site& s = edges_.at({a, b}).first;
          rest += "; " + s.file + ":" + std::to_string(s.line) + " includes \"" + s.include + "\"";
        }
      }
      const Site& first = edges_.at({cycle[0], cycle[1]}).first;
      std::string message = "folders include each other in a cycle ";
      message += text;
      message += rest;
      cycles.push_back(Violation{first.file, first.line, first.include, "cycle", std::move(message)});
    }
    violations_.insert(violations_.end(), cycles.begin(), cycles.end());
  }

  // The folders after `from` on a shortest path from -> ... -> to, or empty when there is none.
  static std::vector<std::string> shortestPath(const std::map<std::string, std::vector<std::string>>& out,
                                               const std::string& from, const std::string& to) {
    if (from == to) return {};
    std::map<std::string, std::string> parent{{from, ""}};
    std::deque<std::string> queue{from};
    while (!queue.empty()) {
      std::string v = queue.front();
      queue.pop_front();
      if (v == to) break;
      auto it = out.find(v);
      if (it == out.end()) continue;
      for (const std::string& w : it->second) {
        if (parent.contains(w)) continue;
        parent[w] = v;
        queue.push_back(w);
      }
    }
    if (!parent.contains(to)) return {};
    std::vector<std::string> path;
    for (std::string v = to; v != from; v = parent[v]) path.push_back(v);
    std::reverse(path.begin(), path.end());
    return path;
  }

  std::set<std::string> folders_;
  std::map<std::pair<std::string, std::string>, EdgeCount> edges_;
  std::map<std::string, Site> unknownCore_;
  std::vector<Violation> violations_;
};

struct EdgeTotals {
  int edges = 0;
  std::vector<std::string> twoWay;  // "a <-> b (n/m)"
};

EdgeTotals totals(const Layout& layout, bool coreOnly) {
  EdgeTotals t;
  for (const auto& [key, edge] : layout.edges) {
    const auto& [from, to] = key;
    if (coreOnly && (partOf(from) != Part::kCore || partOf(to) != Part::kCore)) continue;
    ++t.edges;
    auto back = layout.edges.find({to, from});
    if (back != layout.edges.end() && mapOrder(from, to)) {
      std::string pair = from;
      pair += " <-> ";
      pair += to;
      pair += " (" + std::to_string(edge.count) + "/" + std::to_string(back->second.count) + ")";
      t.twoWay.push_back(std::move(pair));
    }
  }
  return t;
}

const char kUsage[] =
    "usage: varkel-layout [--report] ROOT\n"
    "  Checks the includes under ROOT/src (and the platform rule in tests, bench, tools, fuzz).\n"
    "  Prints the folder map when every rule holds, else one line per violation (exit 1).\n"
    "  --report  print the folder map and a count of violations, and exit 0 either way\n";

}  // namespace

std::string toString(const Violation& v) {
  std::string s = v.file;
  if (v.line > 0) s += ":" + std::to_string(v.line);
  s += ": ";
  if (!v.include.empty()) s += "#include \"" + v.include + "\": ";
  return s + v.message + " [" + v.rule + "]";
}

int coreFloor(std::string_view name) {
  size_t row = floorRowIndex(name);
  return row < std::size(kFloors) ? kFloors[row].floor : 0;
}

std::string folderOf(std::string_view srcPath) {
  std::vector<std::string> parts = splitPath(srcPath);
  if (parts.size() < 2) return "";
  const std::string& top = parts[0];
  if (top == "platform") return parts.size() == 2 ? "platform" : "platform/" + parts[1];
  if ((top == "lib" || top == "core" || top == "bin") && parts.size() >= 3) return top + "/" + parts[1];
  return "";
}

std::vector<std::pair<int, std::string>> quotedIncludes(std::string_view source) {
  std::vector<std::pair<int, std::string>> found;
  LexState st;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t eol = source.find('\n', pos);
    if (eol == std::string_view::npos) eol = source.size();
    std::string_view line = source.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    size_t i = 0;
    if (st.in == LexState::In::kCode) {
      size_t j = skipBlanks(line, 0);
      if (j < line.size() && line[j] == '#') {
        j = skipBlanks(line, j + 1);
        std::string_view directive = line.substr(j);
        if (directive.starts_with("include")) {
          j = skipBlanks(line, j + 7);
          char open = j < line.size() ? line[j] : '\0';
          size_t close = open == '"'   ? line.find('"', j + 1)
                         : open == '<' ? line.find('>', j + 1)
                                       : std::string_view::npos;
          if (close != std::string_view::npos) {
            if (open == '"' && close > j + 1)
              found.emplace_back(lineNo, std::string(line.substr(j + 1, close - j - 1)));
            i = close + 1;
          }
        }
      }
    }
    lexRest(line, i, st);
  }
  return found;
}

// A file of src/ opens its folder's namespace, varkel::<folder> (platform/<os> shares
// varkel::platform), or one inside it. A header may also open another folder's namespace to declare
// its names ahead; a source file defines only its own folder's. The bare varkel namespace is opened
// by lib/base/namespace.h alone, which makes base's names visible in all of it.
std::optional<Violation> namespaceViolation(const std::string& file, int line, const std::string& name,
                                            const std::string& own, const std::set<std::string>& known) {
  if (!name.starts_with("varkel") || (name.size() > 6 && !name.starts_with("varkel::"))) return std::nullopt;
  if (name == "varkel" && file == "src/lib/base/namespace.h") return std::nullopt;
  if (!own.empty() && (name == own || name.starts_with(own + "::"))) return std::nullopt;
  std::string top = name.substr(0, name.find("::", 8));
  bool header = file.ends_with(".h") || file.ends_with(".hpp");
  if (header && top != "varkel" && known.contains(top)) return std::nullopt;
  std::string want = own.empty() ? "a folder's namespace" : own;
  return Violation{file, line, "", "namespace", "namespace " + name + ": this folder's code belongs in " + want};
}

std::vector<std::pair<int, std::string>> openedNamespaces(std::string_view source) {
  std::vector<std::pair<int, std::string>> found;
  LexState st;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t eol = source.find('\n', pos);
    if (eol == std::string_view::npos) eol = source.size();
    std::string_view line = source.substr(pos, eol - pos);
    pos = eol + 1;
    ++lineNo;
    if (st.in == LexState::In::kCode) {
      size_t j = skipBlanks(line, 0);
      std::string_view rest = line.substr(j);
      if (rest.starts_with("namespace ")) {
        size_t k = skipBlanks(rest, std::string_view("namespace").size());
        size_t e = k;
        while (e < rest.size() && (isIdentChar(rest[e]) || rest[e] == ':')) ++e;
        // "namespace x = y;" is an alias and "namespace {" is a file's own: neither names a scheme.
        if (e > k && skipBlanks(rest, e) < rest.size() && rest[skipBlanks(rest, e)] == '{')
          found.emplace_back(lineNo, std::string(rest.substr(k, e - k)));
      }
    }
    lexRest(line, 0, st);
  }
  return found;
}

std::string namespaceOf(std::string_view folder) {
  std::vector<std::string> parts = splitPath(folder);
  if (parts.empty()) return "";
  if (parts[0] == "platform") return "varkel::platform";
  return parts.size() >= 2 ? "varkel::" + parts[1] : "";
}

ScanResult scan(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root / "src", ec)) return ScanResult{std::nullopt, "no src/ folder under " + root.string()};

  std::vector<std::string> files;
  if (auto error = listSources(root, "src", files)) return ScanResult{std::nullopt, *error};
  for (std::string_view tree : kOtherTrees) {
    if (auto error = listSources(root, tree, files)) return ScanResult{std::nullopt, *error};
  }
  std::sort(files.begin(), files.end());

  Checker checker;
  std::set<std::string> knownNamespaces;
  for (const std::string& file : files) {
    if (!file.starts_with("src/")) continue;
    checker.addSourceFile(file);
    std::string ns = namespaceOf(folderOf(std::string_view(file).substr(4)));
    if (!ns.empty()) knownNamespaces.insert(ns);
  }
  std::vector<Violation> extra;
  for (const std::string& file : files) {
    std::ifstream in(root / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return ScanResult{std::nullopt, "cannot read " + (root / file).string()};
    for (auto& [line, include] : quotedIncludes(text.str())) {
      std::string target = resolve(root, file, include);
      checker.addInclude(FoundInclude{Site{file, line, include}, target});
    }
    if (file.starts_with("src/")) {
      for (auto& [line, name] : openedNamespaces(text.str())) {
        std::string own = namespaceOf(folderOf(std::string_view(file).substr(4)));
        if (auto v = namespaceViolation(file, line, name, own, knownNamespaces)) extra.push_back(*v);
      }
    }
  }
  Layout layout = checker.finish();
  layout.violations.insert(layout.violations.end(), extra.begin(), extra.end());
  return ScanResult{std::move(layout), ""};
}

std::string formatMap(const Layout& layout) {
  size_t width = std::string_view("folder").size();
  for (const std::string& f : layout.folders) width = std::max(width, f.size());
  auto pad = [](std::string s, size_t w) {
    s.resize(std::max(s.size(), w), ' ');
    return s;
  };

  std::string out = pad("folder", width) + "  " + pad("floor", 8) + "  includes (folder and include count)\n";
  for (const std::string& folder : layout.folders) {
    std::vector<std::pair<std::string, int>> targets;
    for (const auto& [key, edge] : layout.edges) {
      if (key.first == folder) targets.emplace_back(key.second, edge.count);
    }
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return mapOrder(a.first, b.first); });
    std::string list;
    for (const auto& [to, count] : targets) list += (list.empty() ? "" : ", ") + to + " " + std::to_string(count);
    out += pad(folder, width) + "  " + pad(floorLabel(folder), 8) + "  " + (list.empty() ? "-" : list) + "\n";
  }
  for (bool coreOnly : {true, false}) {
    EdgeTotals t = totals(layout, coreOnly);
    out += std::string(coreOnly ? "core folders" : "all folders") + ": " + std::to_string(t.edges) +
           " folder edges; two-way pairs: " + std::to_string(t.twoWay.size());
    // The core pairs are listed once, under the core line.
    std::vector<std::string> listed;
    for (const std::string& pair : t.twoWay) {
      if (coreOnly || !pair.starts_with("core/") || pair.find(" <-> core/") == std::string::npos)
        listed.push_back(pair);
    }
    for (const std::string& pair : listed) out += "\n  " + pair;
    out += "\n";
  }
  return out;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool report = false;
  std::optional<std::string> root;
  for (const std::string& arg : args) {
    if (arg == "--report") {
      report = true;
    } else if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    } else if (arg.starts_with("-") || root) {
      err << "varkel-layout: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    } else {
      root = arg;
    }
  }
  if (!root) {
    err << kUsage;
    return 2;
  }

  ScanResult result = scan(*root);
  if (!result.layout) {
    err << "varkel-layout: " << result.error << "\n";
    return 2;
  }
  const Layout& layout = *result.layout;
  size_t count = layout.violations.size();
  std::string counted = std::to_string(count) + (count == 1 ? " layout violation" : " layout violations");
  if (report) {
    out << formatMap(layout);
    if (count > 0) out << counted << " (run without --report to list them)\n";
    return 0;
  }
  if (count > 0) {
    for (const Violation& v : layout.violations) err << toString(v) << "\n";
    err << counted << "\n";
    return 1;
  }
  out << formatMap(layout);
  return 0;
}

}  // namespace varkel::layout
