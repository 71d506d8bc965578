/*
 * Checks the folder-rule checker by writing small source trees to disk and comparing what it says
 * about them. The tests start from one tree that obeys the rules and mostly add files to it, so
 * whatever is reported comes from the added text. Some go through scan() and look at the
 * violations it returns. Others go through run() and also pin the exit code and which of the two
 * output streams is written. The last two tests need no tree: they feed strings to the include
 * reader and to the path-to-folder mapping.
 */
#include "tools/layout/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace varkel::layout {
namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// A small tree in its own temporary folder, removed again with the test.
class Tree {
 public:
  // Must run inside a test, because the folder is named after the current one. The process id
  // keeps parallel runs apart. Two trees in one test would share the same root, and the second
  // would wipe the first, so they have to live one after the other.
  explicit Tree(const Files& files) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(testing::TempDir()) / ("layout_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(root_);
    for (const auto& [path, text] : files) add(path, text);
  }
  ~Tree() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    fs::remove_all(root_, ec);
  }
  // A copy would hold the same root, and whichever object died first would delete the folder under
  // the other.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Missing parent folders are created and an existing file is replaced. The stream is a
  // temporary, so the file is closed by the end of the statement and a following scan sees the
  // full text. Binary mode keeps line ends as given.
  void add(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// A tree that keeps every rule, with the kinds of include the reader must see through: includes
// next to the file, relative ones, and include lines inside comments and raw strings.
const Files kCleanTree = {
    {"src/lib/base/result.h", "#pragma once\n#include \"lib/base/namespace.h\"\nnamespace varkel::base {\n}\n"},
    {"src/lib/base/namespace.h", "#pragma once\nnamespace varkel {\nusing namespace base;\n}\n"},
    {"src/lib/mux/mux.h", "#pragma once\n#include \"lib/base/result.h\"\n#include <vector>\n"},
    {"src/lib/mux/mux.cpp", "#include \"mux.h\"\n#include \"lib/base/result.h\"\n"},
    {"src/platform/tun.h", "#include \"lib/base/result.h\"\n"},
    {"src/platform/linux/tun_linux.h", "#include \"platform/tun.h\"\n#include \"lib/base/result.h\"\n"},
    {"src/core/http/server.h",
     "#include \"lib/base/result.h\"\n"
     "// #include \"core/service/service.h\"\n"
     "/* a note\n"
     "#include \"core/service/service.h\"\n"
     "*/\n"
     "const char* kSample = R\"x(\n"
     "#include \"core/traffic/router.h\"\n"
     ")x\";\n"},
    {"src/core/dns/resolver.h",
     "#include \"lib/base/result.h\"\nnamespace varkel::mux {\nclass Session;\n}\nnamespace varkel::dns {\n"
     "namespace detail {\n}\n}\nnamespace beast = boost::beast;\nnamespace {\n}\n"},
    {"src/core/tunnel/exchanger.h", "#include \"core/http/server.h\"\n#include \"lib/mux/mux.h\"\n"},
    {"src/core/tunnel/exchanger.cpp", "#include \"exchanger.h\"\n#include \"../http/server.h\"\n"},
    {"src/core/traffic/router.h", "#include \"core/tunnel/exchanger.h\"\n#include \"platform/tun.h\"\n"},
    {"src/core/service/service.h", "#include \"core/traffic/router.h\"\n#include \"core/http/server.h\"\n"},
    {"src/core/page/index.html", "<html></html>\n"},
    {"src/bin/client/main.cpp",
     "#include \"core/service/service.h\"\n#include \"platform/linux/tun_linux.h\"\n"
     "#include \"varkel/build_settings.h\"\n"},
    {"tests/platform/tun_test.cpp", "#include \"platform/linux/tun_linux.h\"\n"},
    {"tests/tun/netlink_test.cpp", "#include \"platform/linux/tun_linux.h\"\n"},
    {"tests/core/router_test.cpp", "#include \"core/traffic/router.h\"\n#include \"tests/support/support.h\"\n"},
};

// The violations of a tree as "file:line [rule]", the part of each line a fix is looked up by.
std::multiset<std::string> keys(const Layout& layout) {
  // A multiset makes the order of the findings irrelevant but still counts duplicates, so a
  // violation reported twice fails the comparison.
  std::multiset<std::string> out;
  for (const Violation& v : layout.violations) {
    out.insert(v.file + ":" + std::to_string(v.line) + " [" + v.rule + "]");
  }
  return out;
}

// A failed scan marks the test as failed and yields an empty layout, so callers go on without
// dereferencing a missing result.
Layout scanned(const Tree& tree) {
  ScanResult result = scan(tree.root());
  EXPECT_TRUE(result.layout) << result.error;
  return result.layout ? *result.layout : Layout{};
}

TEST(LayoutTool, CleanTreePassesAndPrintsItsMap) {
  Tree tree(kCleanTree);
  Layout layout = scanned(tree);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(layout.violations.empty()) << toString(layout.violations.front());

  // Includes within one folder are not counted. The 2 in the core/tunnel row for core/http is one
  // include from exchanger.h plus the relative "../http/server.h" from exchanger.cpp. The files
  // under tests/ and the page folder get no row. The 4 core edges are tunnel to http, traffic to
  // tunnel, service to http and service to traffic.
  EXPECT_EQ(formatMap(layout),
            "folder          floor     includes (folder and include count)\n"
            "lib/base        lib       -\n"
            "lib/mux         lib       lib/base 2\n"
            "platform        platform  lib/base 1\n"
            "platform/linux  platform  lib/base 1, platform 1\n"
            "core/http       1         lib/base 1\n"
            "core/tunnel     2         lib/mux 1, core/http 2\n"
            "core/dns        2         lib/base 1\n"
            "core/traffic    3         platform 1, core/tunnel 1\n"
            "core/service    6         core/http 1, core/traffic 1\n"
            "bin/client      bin       platform/linux 1, core/service 1\n"
            "core folders: 4 folder edges; two-way pairs: 0\n"
            "all folders: 14 folder edges; two-way pairs: 0\n");

  std::ostringstream out, err;
  EXPECT_EQ(run({tree.root().string()}, out, err), 0);
  EXPECT_EQ(out.str(), formatMap(layout));
  EXPECT_EQ(err.str(), "");
}

struct BrokenCase {
  const char* name;
  Files added;  // on top of the clean tree
  std::multiset<std::string> expected;
};

TEST(LayoutTool, EachBrokenRuleIsReportedWhereItIsBroken) {
  const BrokenCase cases[] = {
      {"an include one floor up",
       {{"src/core/http/guard.cpp", "#include \"server.h\"\n#include \"core/dns/resolver.h\"\n"}},
       {"src/core/http/guard.cpp:2 [floors]"}},
      {"an include on the same floor, written relative",
       {{"src/core/config/store.cpp", "#include \"lib/base/result.h\"\n#include \"../http/server.h\"\n"}},
       {"src/core/config/store.cpp:2 [floors]"}},
      {"an include up that closes a cycle",
       {{"src/core/tunnel/bypass.cpp", "#include \"core/traffic/router.h\"\n"}},
       {"src/core/tunnel/bypass.cpp:1 [floors]", "src/core/tunnel/bypass.cpp:1 [cycle]"}},
      {"a cycle among lib folders",
       {{"src/lib/mux/frame.h", "#include \"lib/obfs/obfs.h\"\n"},
        {"src/lib/obfs/obfs.h", "#include \"lib/vmess/vmess.h\"\n"},
        {"src/lib/vmess/vmess.h", "#include \"lib/base/result.h\"\n#include \"lib/mux/mux.h\"\n"}},
       {"src/lib/mux/frame.h:1 [cycle]"}},
      {"lib/base above another lib",
       {{"src/lib/base/extra.h", "#include \"lib/mux/mux.h\"\n"}},
       {"src/lib/base/extra.h:1 [lib-base]", "src/lib/base/extra.h:1 [cycle]"}},
      {"lib, platform and core including a higher part",
       {{"src/lib/mux/bad.cpp", "#include \"core/http/server.h\"\n"},
        {"src/platform/linux/bad.cpp", "#include \"core/tunnel/exchanger.h\"\n"},
        {"src/core/service/bad.cpp", "#include \"bin/client/main.cpp\"\n"}},
       {"src/lib/mux/bad.cpp:1 [parts]", "src/platform/linux/bad.cpp:1 [parts]", "src/core/service/bad.cpp:1 [parts]",
        "src/core/service/bad.cpp:1 [cycle]"}},
      {"platform/linux outside src/platform and src/bin",
       {{"tests/core/tun_test.cpp", "#include \"core/traffic/router.h\"\n#include \"platform/linux/tun_linux.h\"\n"},
        {"bench/tun_bench.cpp", "#include \"../src/platform/linux/tun_linux.h\"\n"},
        {"src/core/traffic/os.cpp", "#include \"platform/linux/tun_linux.h\"\n"},
        {"fuzz/tun/fuzz_tun.cpp", "#include \"platform/windows/tun_windows.h\"\n"}},
       {"tests/core/tun_test.cpp:2 [platform-os]", "bench/tun_bench.cpp:1 [platform-os]",
        "src/core/traffic/os.cpp:1 [platform-os]", "fuzz/tun/fuzz_tun.cpp:1 [platform-os]"}},
      {"a core folder with no floor, seen as a folder and as an include",
       {{"src/core/control/service.h", "#include \"core/http/server.h\"\n"},
        {"src/core/service/routes.cpp", "#include \"core/control/service.h\"\n#include \"core/proxy/proxy.h\"\n"}},
       {"src/core/control:0 [unknown-folder]", "src/core/service/routes.cpp:2 [unknown-folder]"}},
      {"namespaces other than the folder's",
       {{"src/core/tun/nat.cpp", "#include \"lib/base/result.h\"\nnamespace varkel::core {\n}\n"},
        {"src/lib/mux/frame.h", "#pragma once\n// namespace varkel {\nnamespace varkel {\n}\n"},
        {"src/core/dns/cache.cpp", "namespace varkel::dns {\n}\nnamespace varkel::tunnel {\n}\n"},
        {"src/core/dns/cache.h",
         "namespace varkel::tunnel {\nclass Exchanger;\n}\nnamespace varkel::dns::detail {\n}\n"}},
       {"src/core/tun/nat.cpp:2 [namespace]", "src/lib/mux/frame.h:3 [namespace]",
        "src/core/dns/cache.cpp:3 [namespace]"}},
      {"C++ in the page folder, and a file outside every folder",
       {{"src/core/page/embed.cpp", "#include \"lib/base/result.h\"\n"}, {"src/stray.cpp", "\n"}},
       {"src/core/page/embed.cpp:0 [page]", "src/stray.cpp:0 [folder]"}},
  };
  // The tree is rebuilt on each pass, and the old one is deleted before the next constructor takes
  // the same path, so no added file leaks into a later case.
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(kCleanTree);
    for (const auto& [path, text] : c.added) tree.add(path, text);
    Layout layout = scanned(tree);
    EXPECT_EQ(keys(layout), c.expected);
  }
}

// The same include is listed twice, once per broken rule, and the closing line counts findings,
// not includes. Violations give exit code 1 and leave standard output empty.
TEST(LayoutTool, ViolationLinesNameTheIncludeTheRuleAndTheCycle) {
  Tree tree(kCleanTree);
  tree.add("src/core/tunnel/bypass.cpp", "#include \"core/traffic/router.h\"\n");
  std::ostringstream out, err;
  EXPECT_EQ(run({tree.root().string()}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "src/core/tunnel/bypass.cpp:1: #include \"core/traffic/router.h\": core/tunnel (floor 2) includes only "
            "lower floors, not core/traffic (floor 3) [floors]\n"
            "src/core/tunnel/bypass.cpp:1: #include \"core/traffic/router.h\": folders include each other in a cycle "
            "core/tunnel -> core/traffic -> core/tunnel; src/core/traffic/router.h:1 includes "
            "\"core/tunnel/exchanger.h\" [cycle]\n"
            "2 layout violations\n");

  // The report mode prints the map, with the climbing edge in it, and does not fail.
  std::ostringstream reportOut, reportErr;
  EXPECT_EQ(run({"--report", tree.root().string()}, reportOut, reportErr), 0);
  EXPECT_NE(reportOut.str().find("core/tunnel     2         lib/mux 1, core/http 2, core/traffic 1\n"),
            std::string::npos)
      << reportOut.str();
  // The added include raises the core edges from 4 to 5. It points against the existing include
  // from router.h, so the pair shows as (1/1), one include each way.
  EXPECT_NE(reportOut.str().find("core folders: 5 folder edges; two-way pairs: 1\n"
                                 "  core/tunnel <-> core/traffic (1/1)\n"),
            std::string::npos)
      << reportOut.str();
  EXPECT_NE(reportOut.str().find("\n2 layout violations (run without --report to list them)\n"), std::string::npos);
}

TEST(LayoutTool, ALongerCycleIsPrintedWholeWithEachInclude) {
  Tree tree(kCleanTree);
  tree.add("src/lib/mux/frame.h", "#include \"lib/obfs/obfs.h\"\n");
  tree.add("src/lib/obfs/obfs.h", "\n#include \"lib/vmess/vmess.h\"\n");
  tree.add("src/lib/vmess/vmess.h", "#include \"lib/mux/mux.h\"\n");
  Layout layout = scanned(tree);
  ASSERT_EQ(layout.violations.size(), 1u);
  EXPECT_EQ(layout.violations[0].message,
            "folders include each other in a cycle lib/mux -> lib/obfs -> lib/vmess -> lib/mux; "
            "src/lib/obfs/obfs.h:2 includes \"lib/vmess/vmess.h\"; src/lib/vmess/vmess.h:1 includes \"lib/mux/mux.h\"");
}

// Exit code 2 separates a run that could not start from 1, which means violations were found.
// Standard output stays empty in these cases.
TEST(LayoutTool, BadArgumentsAndAMissingTreeAreErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  const Case cases[] = {
      {{}, "usage: varkel-layout"},
      {{"--strict", "."}, "unexpected argument '--strict'"},
      {{"a", "b"}, "unexpected argument 'b'"},
      {{"/nonexistent/varkel-tree"}, "no src/ folder under /nonexistent/varkel-tree"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run(c.args, out, err), 2) << c.errorPart;
    EXPECT_NE(err.str().find(c.errorPart), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

TEST(LayoutTool, IncludesInCommentsAndLiteralsAreNotIncludes) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::pair<int, std::string>> expected;
  };
  const Case cases[] = {
      {"plain, spaced and commented directives",
       "#include \"a.h\"\n  #  include   \"b/c.h\"  // why\n#include <vector>\n#include_next \"d.h\"\n",
       {{1, "a.h"}, {2, "b/c.h"}}},
      {"line and block comments",
       "// #include \"x.h\" and a /*\n#include \"w.h\"\n/* one\n#include \"x.h\"\n */ int x;\n#include \"y.h\"\n",
       {{2, "w.h"}, {6, "y.h"}}},
      {"a comment opened after an include", "#include \"a.h\" /* open\n#include \"x.h\"\n*/\n", {{1, "a.h"}}},
      {"raw strings with and without a delimiter",
       "auto s = R\"(\n#include \"x.h\"\n)\";\nauto t = u8R\"d(\n)\"\n#include \"x.h\"\n)d\";\n#include \"y.h\"\n",
       {{8, "y.h"}}},
      {"comment openers inside literals",
       "const char* p = \"/*\";\n#include \"a.h\"\nchar q = '\"'; wchar_t w = L'\"'; /*\n#include \"x.h\"\n*/\n"
       "#include \"z.h\"\n",
       {{2, "a.h"}, {6, "z.h"}}},
      {"a digit separator is no character literal",
       "int n = 1'000; /*\n#include \"x.h\"\n*/\n#include \"y.h\"\n",
       {{4, "y.h"}}},
      {"Windows line ends", "#include \"a.h\"\r\n#include \"b.h\"\r\n", {{1, "a.h"}, {2, "b.h"}}},
  };
  for (const Case& c : cases) { EXPECT_EQ(quotedIncludes(c.source), c.expected) << c.name; }
}

// Under core, lib and bin the folder is the first two path parts, however deep the file lies.
// Files directly in platform belong to platform itself, but a file directly in core has no folder
// and gives an empty string.
TEST(LayoutTool, FolderOfAPathUnderSrc) {
  const std::pair<const char*, const char*> cases[] = {
      {"core/tun/nat.h", "core/tun"},
      {"core/tun/sub/x.h", "core/tun"},
      {"lib/base/json.h", "lib/base"},
      {"platform/peer_owner.h", "platform"},
      {"platform/linux/tun.cpp", "platform/linux"},
      {"bin/gui/linux/x.cpp", "bin/gui"},
      {"core/loose.h", ""},
      {"varkel/build_settings.h", ""},
      {"settings.h", ""},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(folderOf(path), folder) << path;
}

}  // namespace
}  // namespace varkel::layout
