// The layout check: reads the quoted includes of the tree and holds them against the folder rules
// of src/ (core folders on floors, lib below platform below core below the program entries, no
// cycle between folders, operating-system implementations seen only by src/platform and src/bin).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varkel::layout {

// The parts of src/, bottom first. A folder includes folders of its own part or lower ones only.
enum class Part { kLib, kPlatform, kCore, kBin };

// Where an include was written: a path relative to the root (with '/'), its line and quoted text.
struct Site {
  std::string file;
  int line = 0;
  std::string include;
};

// One broken rule. line is 0 when the finding is about a whole file or folder.
struct Violation {
  std::string file;
  int line = 0;
  std::string include;
  std::string rule;  // short tag: floors, unknown-folder, page, parts, lib-base, cycle, platform-os, folder,
                     // namespace
  std::string message;
};

// "file:line: #include "x": message [rule]", the form a compiler uses so editors can jump to it.
std::string toString(const Violation& v);

struct EdgeCount {
  int count = 0;
  Site first;
};

struct Layout {
  std::vector<std::string> folders;                                // in map order
  std::map<std::pair<std::string, std::string>, EdgeCount> edges;  // (from, to) -> includes
  std::vector<Violation> violations;
};

struct ScanResult {
  std::optional<Layout> layout;
  std::string error;  // set when the tree could not be read
};

// The floor of a folder of src/core ("tunnel" -> 2), or 0 when the floor table has no row for it.
int coreFloor(std::string_view name);

// The folder a path under src/ belongs to ("core/tun/nat.h" -> "core/tun", "platform/tun.h" ->
// "platform"), or "" when it lies outside every folder.
std::string folderOf(std::string_view srcPath);

// The quoted includes of a source text as (line, text), skipping comments and string literals.
std::vector<std::pair<int, std::string>> quotedIncludes(std::string_view source);

// Reads src/, tests/, bench/, tools/ and fuzz/ under root and checks them: the includes, and the
// namespaces src/ opens (varkel::<folder>).
ScanResult scan(const std::filesystem::path& root);

// Each folder, its floor and the folders it includes with counts, then the totals.
std::string formatMap(const Layout& layout);

// The program: `varkel-layout [--report] ROOT`. Prints the map and returns 0 when the tree keeps
// every rule, lists the violations and returns 1 when not (--report prints the map and returns 0
// either way), and returns 2 on bad arguments or an unreadable tree.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace varkel::layout
