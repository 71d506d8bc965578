#include "lib/china/china.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "list_server.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::china;
using namespace std::chrono_literals;
using varkel::china::testing::ListServer;
using varkel::testing::TempDir;
using varkel::testing::wait_until;

namespace {

// The process's rules read their sources once; point them at a closed loopback port so that no
// test can reach a public host through them.
const bool kSourcesSet = [] {
  ::setenv("VARKEL_RULES_DOMAIN_URLS", "http://127.0.0.1:1/direct-list.txt", 1);
  ::setenv("VARKEL_RULES_IP_URLS", "http://127.0.0.1:1/CN-ip-cidr.txt", 1);
  return true;
}();

// Lists just big enough (or just too small) for the thresholds.
std::string domain_list(int n, const std::string& prefix = "d") {
  std::string s;
  for (int i = 0; i < n; i++) s += prefix + std::to_string(i) + ".example\n";
  return s;
}
std::string ip_list(int n, int first_octet = 11) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += std::to_string(first_octet + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256) + ".0/24\n";
  }
  return s;
}

std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}
void set_mtime(const std::string& path, std::time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const char* kDomains =
    "# a comment line\n"
    "\n"
    "example.org @cn\n"
    "full:exact.test\n"
    "keyword:abc\n"
    "regexp:[\n"
    "regexp:^r\\d+\\.video\\.test$\n"
    "DOMAIN:Upper.Test\r\n"
    "\t  spaced.test   \n"
    "tabbed.test\t@attr\n"
    "   # indented comment\n"
    "cdn.example\n"
    "example.org\n";  // a duplicate counts once

const char* kIPs =
    "1.0.1.0/24\n"
    "1.0.2.0/23\r\n"
    "# comment\n"
    "2001:db8::/32\n"
    "1.2.3.4\n"
    "10.0.0.7/8\n"
    "300.1.1.1/8\n"
    "01.2.3.0/24\n"
    "5.5.5.5/33\n"
    "6.6.6.0/-1\n"
    "8.8.8.0/24/1\n"
    " 7.7.7.0/24 \n"
    "::ffff:9.9.9.0/120\n";

// One update on a loop of its own, with a pool for its file work.
Result<bool> update_now(Rules& rules, const UpdateContext& ctx, const std::string& folder) {
  asio::thread_pool pool(1);
  auto r = varkel::testing::run_task(rules.Update(pool, ctx, folder));
  pool.join();
  return r;
}

}  // namespace

// ---- parsing ----

TEST(Parse, CountsOnlyValidRulesOnce) {
  auto rs = RuleSet::parse(kDomains, kIPs);
  // suffix: example.org, upper.test, spaced.test, tabbed.test, cdn.example; full: exact.test;
  // keyword: abc; regexp: the valid one ("[" does not compile).
  EXPECT_EQ(rs->info().domains, 8);
  // 1.0.1.0/24, 1.0.2.0/23, 10.0.0.0/8, 7.7.7.0/24.
  EXPECT_EQ(rs->info().ipRanges, 4);
  EXPECT_EQ(rs->info().source, "");
}

TEST(Parse, DomainRules) {
  auto rs = RuleSet::parse(kDomains, "");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      // Chinese without any list.
      {"cn", true},
      {"CN.", true},
      {"a.b.cn", true},
      {"gov.cn", true},
      {"xcn", false},
      {"cn.com", false},
      // Plain line with an attribute mark: suffix at label boundaries only.
      {"example.org", true},
      {"a.example.org", true},
      {"A.Example.ORG.", true},
      {"example.org.evil", false},
      {"badexample.org", false},
      {"org", false},
      // full: exact only.
      {"exact.test", true},
      {"www.exact.test", false},
      // keyword and regexp (lower-cased before matching).
      {"xabcx.test", true},
      {"r12.video.test", true},
      {"R12.Video.Test.", true},
      {"rx.video.test", false},
      // Prefixed, indented, tabbed and CRLF lines.
      {"www.upper.test", true},
      {"spaced.test", true},
      {"tabbed.test", true},
      {"tabbed.test@attr", false},
      {"cdn.example.", true},
      // Empty names.
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rs->IsChineseDomain(c.name), c.want) << c.name;
}

TEST(Parse, IPRangesAndHosts) {
  auto rs = RuleSet::parse(kDomains, kIPs);
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"1.0.1.0", true},
      {"1.0.1.255", true},
      {"1.0.3.255", true},
      {"1.0.4.0", false},
      {"1.0.0.255", false},
      {"10.200.0.1", true},
      {"7.7.7.7", true},
      {"9.9.9.1", false},
      {"1.2.3.4", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::ffff:1.0.1.1", true},
      {"[::ffff:1.0.1.1]", true},
      {"2001:db8::1", false},
      {"[1.0.1.1]", true},
      // Not addresses, so names: no list entry matches them.
      {"1.0.1.1.", false},
      {"01.0.1.1", false},
      {"a.example.org", true},
      {"[a.example.org]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rs->IsChineseHost(c.host), c.want) << c.host;
  EXPECT_TRUE(rs->IsChineseIP("1.0.2.9"));
  EXPECT_FALSE(rs->IsChineseIP("a.example.org"));
  EXPECT_TRUE(rs->isChineseIPv4(0x0a000001));
  EXPECT_FALSE(rs->isChineseIPv4(0x0b000001));
}

TEST(Parse, ZeroPrefixCoversEverything) {
  auto rs = RuleSet::parse("", "0.0.0.0/0\n");
  EXPECT_EQ(rs->info().ipRanges, 1);
  EXPECT_TRUE(rs->IsChineseIP("255.255.255.255"));
  EXPECT_TRUE(rs->IsChineseIP("0.0.0.0"));
}

TEST(Parse, OverlongLineEndsTheFile) {
  std::string kept = "a.test\n" + std::string(1 << 20, 'k') + "\nb.test\n";
  std::string cut = "a.test\n" + std::string((1 << 20) + 1, 'x') + "\nb.test\n";
  auto rk = RuleSet::parse(kept, "");
  EXPECT_TRUE(rk->IsChineseDomain("a.test"));
  EXPECT_TRUE(rk->IsChineseDomain("b.test"));
  auto rc = RuleSet::parse(cut, "1.0.1.0/24\n" + std::string((1 << 20) + 1, ' ') + "x\n2.0.0.0/8\n");
  EXPECT_TRUE(rc->IsChineseDomain("a.test"));
  EXPECT_FALSE(rc->IsChineseDomain("b.test"));
  EXPECT_EQ(rc->info().domains, 1);
  EXPECT_EQ(rc->info().ipRanges, 1);
}

TEST(Gunzip, WholeDamagedAndForeignData) {
  std::string text = domain_list(20000);
  std::string gz = gzip(text);
  EXPECT_EQ(internal::gunzip(gz), text);
  // Two members read as one stream.
  EXPECT_EQ(internal::gunzip(gz + gzip("tail.test\n")), text + "tail.test\n");
  // A cut file keeps the part that decompressed.
  std::string part = internal::gunzip(gz.substr(0, gz.size() / 2));
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), text.size());
  EXPECT_EQ(text.compare(0, part.size(), part), 0);
  // Not gzip at all: no lines.
  EXPECT_EQ(internal::gunzip("example.org\n"), "");
  EXPECT_EQ(internal::gunzip(""), "");
}

// ---- IsLAN ----

TEST(IsLAN, Table) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"192.168.0.1", true},
      {"[fe80::1]", true},
      {"0.0.0.0", true},
      {"printer", true},
      {"LOCALHOST.", true},
      {"nas.local", true},
      {"x.localhost", true},
      {"NAS.Local.", true},
      {"", true},
      {"127.3.2.1", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"10.9.8.7", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"169.254.10.1", true},
      {"fd12::1", true},
      {"fc00::1", true},
      {"febf::1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:127.0.0.1", true},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"example.org", false},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.169.0.1", false},
      {"2001:db8::1", false},
      {"fec0::1", false},
      {"a.local.com", false},
      {"1.2.3", false},
      {"010.0.0.1", false},
      {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLAN(c.host), c.want) << c.host;
}

// ---- the built-in lists ----

TEST(Builtin, LoadsTheCompiledInLists) {
  Rules rules(std::vector<std::string>{}, std::vector<std::string>{});
  Info info = rules.CurrentInfo();
  EXPECT_EQ(info.source, "builtin");
  // 112,172 names + 560 full: lines + 11 regexp: lines; 7,088 CIDR lines.
  EXPECT_EQ(info.domains, 112743);
  EXPECT_EQ(info.ipRanges, 7088);
  EXPECT_EQ(infoJSON(info)["updated_at"], "2026-10-23T00:00:00Z");
  EXPECT_TRUE(rules.IsChineseHost("www.baidu.com"));
  EXPECT_TRUE(rules.IsChineseHost("qq.com."));
  EXPECT_TRUE(rules.IsChineseHost("1.0.1.7"));
  EXPECT_FALSE(rules.IsChineseHost("8.8.8.8"));
  EXPECT_FALSE(rules.IsChineseHost("example.org"));
  // From a regexp: line.
  EXPECT_TRUE(rules.IsChineseHost("images-2.gog-statics.com"));
  EXPECT_EQ(builtin().get(), rules.current().get());
}

TEST(Info, JSONAndTimes) {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  SystemTime t =
      SystemTime(std::chrono::seconds(1792748102)) + std::chrono::milliseconds(500);  // 2026-10-23 09:35:02.5 UTC
  EXPECT_EQ(formatRFC3339(t, false), "2026-10-23T09:35:02.5Z");
  EXPECT_EQ(formatRFC3339(t, true), "2026-10-23T17:35:02.5+08:00");
  EXPECT_EQ(formatRFC3339(std::nullopt, true), "0001-01-01T00:00:00Z");
  Info info;
  info.domains = 3;
  info.ipRanges = 2;
  info.source = "downloaded";
  info.updatedAt = SystemTime(std::chrono::seconds(1792748102));
  info.localTime = true;
  EXPECT_EQ(infoJSON(info).dump(),
            R"({"domains":3,"ip_ranges":2,"source":"downloaded","updated_at":"2026-10-23T17:35:02+08:00"})");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// ---- cached files ----

TEST(LoadCached, MissingOrTruncatedFilesKeepTheBuiltinSet) {
  TempDir dir;
  Rules rules(std::vector<std::string>{}, std::vector<std::string>{});
  auto r = rules.LoadCached(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "china: no cached rules");

  write(dir.file(kDomainsFile), domain_list(60000));
  r = rules.LoadCached(dir.path());  // the IP file is still missing
  EXPECT_EQ(r.error().text(), "china: no cached rules");

  write(dir.file(kDomainsFile), domain_list(49999));
  write(dir.file(kIPsFile), ip_list(3000));
  r = rules.LoadCached(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "china: cached rules look truncated (49999 domains, 3000 ranges)");

  write(dir.file(kDomainsFile), domain_list(50000));
  write(dir.file(kIPsFile), ip_list(2999));
  r = rules.LoadCached(dir.path());
  EXPECT_EQ(r.error().text(), "china: cached rules look truncated (50000 domains, 2999 ranges)");
  EXPECT_EQ(rules.CurrentInfo().source, "builtin");
}

TEST(LoadCached, AcceptedFilesReplaceTheBuiltinSet) {
  TempDir dir;
  Rules rules(std::vector<std::string>{}, std::vector<std::string>{});
  write(dir.file(kDomainsFile), domain_list(50000));
  write(dir.file(kIPsFile), ip_list(3000));
  set_mtime(dir.file(kDomainsFile), 1792800000);
  ASSERT_TRUE(rules.LoadCached(dir.path()).ok());
  Info info = rules.CurrentInfo();
  EXPECT_EQ(info.source, "downloaded");
  EXPECT_EQ(info.domains, 50000);
  EXPECT_EQ(info.ipRanges, 3000);
  ASSERT_TRUE(info.updatedAt.has_value());
  EXPECT_EQ(*info.updatedAt, SystemTime(std::chrono::seconds(1792800000)));
  EXPECT_TRUE(rules.IsChineseDomain("www.d49999.example"));
  EXPECT_FALSE(rules.IsChineseDomain("www.baidu.com"));  // the built-in list is no longer used
  EXPECT_TRUE(rules.IsChineseIP("11.11.183.1"));         // range 2999: 11.11.183.0/24
}

// ---- downloads ----

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest()
      : rules({srv.url("/missing/direct-list.txt"), srv.url("/direct-list.txt")}, {srv.url("/CN-ip-cidr.txt")}) {
    srv.set("/direct-list.txt", 200, domain_list(50000));
    srv.set("/CN-ip-cidr.txt", 200, ip_list(3000));
  }
  ListServer srv;
  TempDir dir;
  Rules rules;
};

TEST_F(UpdateTest, DownloadsWritesAndReportsChanges) {
  std::string folder = dir.file("state/sub");  // made by the update
  auto r = update_now(rules, UpdateContext(30s), folder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r.value());
  EXPECT_EQ(srv.hits("/missing/direct-list.txt"), 1);  // 404: skipped for the next source
  EXPECT_EQ(srv.last_user_agent(), "varkel-client");
  EXPECT_EQ(read(folder + "/" + kDomainsFile), domain_list(50000));
  EXPECT_EQ(read(folder + "/" + kIPsFile), ip_list(3000));
  EXPECT_FALSE(exists(folder + "/" + kDomainsFile + ".tmp"));
  Info info = rules.CurrentInfo();
  EXPECT_EQ(info.source, "downloaded");
  EXPECT_EQ(info.domains, 50000);
  EXPECT_TRUE(info.updatedAt.has_value());
  EXPECT_TRUE(rules.IsChineseHost("d7.example"));
  EXPECT_TRUE(updatedToday(folder));

  // The same lists again: unchanged, and the files are not rewritten, only touched.
  ino_t dino = inode(folder + "/" + kDomainsFile);
  ino_t iino = inode(folder + "/" + kIPsFile);
  set_mtime(folder + "/" + kDomainsFile, std::time(nullptr) - 3 * 86400);
  EXPECT_FALSE(updatedToday(folder));
  r = update_now(rules, UpdateContext(30s), folder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r.value());
  EXPECT_EQ(inode(folder + "/" + kDomainsFile), dino);
  EXPECT_EQ(inode(folder + "/" + kIPsFile), iino);
  EXPECT_TRUE(updatedToday(folder));

  // Only the IP list changed: reported as a change, that file replaced.
  srv.set("/CN-ip-cidr.txt", 200, ip_list(3001, 20));
  r = update_now(rules, UpdateContext(30s), folder);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r.value());
  EXPECT_EQ(inode(folder + "/" + kDomainsFile), dino);
  EXPECT_EQ(read(folder + "/" + kIPsFile), ip_list(3001, 20));
  EXPECT_EQ(rules.CurrentInfo().ipRanges, 3001);
  EXPECT_TRUE(rules.IsChineseIP("20.0.5.9"));
  EXPECT_FALSE(rules.IsChineseIP("11.0.5.9"));
}

TEST_F(UpdateTest, FailedDownloadsKeepTheRulesAndFiles) {
  ASSERT_TRUE(update_now(rules, UpdateContext(30s), dir.path()).ok());
  std::string good_domains = read(dir.file(kDomainsFile));

  // Every domain source fails: the last failure is reported.
  srv.set("/direct-list.txt", 500, "oops");
  auto r = update_now(rules, UpdateContext(30s), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "china: download domains: " + srv.url("/direct-list.txt") + ": HTTP 500 <nil>");

  // The IP source refuses connections.
  srv.set("/direct-list.txt", 200, domain_list(50000, "n"));
  Rules refused({srv.url("/direct-list.txt")}, {"http://127.0.0.1:1/CN-ip-cidr.txt"});
  r = update_now(refused, UpdateContext(30s), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("china: download IPs: Get \"http://127.0.0.1:1/CN-ip-cidr.txt\": ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(refused.CurrentInfo().source, "builtin");

  // Lists below the thresholds are refused and nothing is written.
  srv.set("/direct-list.txt", 200, domain_list(49999, "n"));
  r = update_now(rules, UpdateContext(30s), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "china: downloaded rules look wrong (49999 domains, 3000 ranges), keeping current");
  srv.set("/direct-list.txt", 200, domain_list(50000, "n"));
  srv.set("/CN-ip-cidr.txt", 200, "2001:db8::/32\n" + ip_list(10));
  r = update_now(rules, UpdateContext(30s), dir.path());
  EXPECT_EQ(r.error().text(), "china: downloaded rules look wrong (50000 domains, 10 ranges), keeping current");

  EXPECT_EQ(read(dir.file(kDomainsFile)), good_domains);
  EXPECT_TRUE(rules.IsChineseDomain("d1.example"));
  EXPECT_FALSE(rules.IsChineseDomain("n1.example"));
}

TEST_F(UpdateTest, CancelledOrExpiredContextStopsTheDownload) {
  UpdateContext cancelled(30s);
  cancelled.cancel->store(true);
  auto r = update_now(rules, cancelled, dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled()) << r.error().text();
  r = update_now(rules, UpdateContext(-1s), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().timeout()) << r.error().text();
  EXPECT_EQ(srv.hits("/direct-list.txt"), 0);
  EXPECT_FALSE(exists(dir.file(kDomainsFile)));
}

TEST_F(UpdateTest, WriteFailuresLeaveNoPartialFileAndKeepTheRules) {
  // The folder cannot be made: a file stands in its way.
  write(dir.file("blocker"), "x");
  auto r = update_now(rules, UpdateContext(30s), dir.file("blocker/state"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("mkdir ", 0), 0u) << r.error().text();
  EXPECT_EQ(rules.CurrentInfo().source, "builtin");

  // The IP file cannot be replaced (a directory stands at its name): the error is returned, the
  // temporary file is gone and the rules in use stay.
  ASSERT_EQ(::mkdir(dir.file(kIPsFile).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file(std::string(kIPsFile) + "/keep").c_str(), 0755), 0);
  r = update_now(rules, UpdateContext(30s), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("rename " + dir.file(kIPsFile) + ".tmp " + dir.file(kIPsFile) + ": ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(exists(dir.file(std::string(kIPsFile) + ".tmp")));
  EXPECT_EQ(rules.CurrentInfo().source, "builtin");
  EXPECT_FALSE(rules.IsChineseDomain("d1.example"));
}

TEST(WriteAtomic, ReplacesWholeOrNothing) {
  TempDir dir;
  std::string path = dir.file("f.txt");
  write(path, "old contents");
  ASSERT_TRUE(internal::writeAtomic(path, "new").ok());
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The temporary file cannot be created: the old file is untouched.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
  auto r = internal::writeAtomic(path, "newer");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "open " + path + ".tmp: is a directory");
  EXPECT_EQ(read(path), "new");

  r = internal::writeAtomic(dir.file("no/such/dir/f.txt"), "x");
  EXPECT_EQ(r.error().text(), "open " + dir.file("no/such/dir/f.txt") + ".tmp: no such file or directory");
}

TEST(WriteAtomic, ARootWriteInAUsersFolderStaysTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing for another user needs root";
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  std::string path = dir.file("f.txt");
  ASSERT_TRUE(internal::writeAtomic(path, "lists").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read(path), "lists");
}

TEST_F(UpdateTest, LookupsDuringUpdatesSeeOneWholeSet) {
  // Both lists hold d1.example and 11.0.0.0/24, so every lookup must say yes, whichever set it
  // sees; "n" names exist in the second list only.
  // The built-in set does not hold d1.example: start from a downloaded set.
  ASSERT_TRUE(update_now(rules, UpdateContext(30s), dir.path()).ok());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!done) {
        if (!rules.IsChineseHost("www.d1.example") || !rules.IsChineseHost("11.0.0.9")) wrong++;
        (void)rules.IsChineseHost("n5.example");
        (void)rules.CurrentInfo();
      }
    });
  }
  for (int round = 0; round < 4; round++) {
    srv.set("/direct-list.txt", 200, domain_list(50000) + (round % 2 ? "" : "n5.example\n"));
    auto r = update_now(rules, UpdateContext(30s), dir.path());
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- the background updater ----

class AutoUpdateTest : public UpdateTest {
 protected:
  AutoUpdateTest() : work(asio::make_work_guard(io)), pool(1) {
    runner = std::thread([this] { io.run(); });
  }
  ~AutoUpdateTest() override {
    io.stop();
    runner.join();
    pool.join();
  }
  void start(TaskScope* owner = nullptr) {
    rules.StartAutoUpdate(
        io.get_executor(), pool, dir.path(),
        [this](std::string_view line) {
          std::lock_guard<std::mutex> l(mu);
          lines.emplace_back(line);
        },
        AutoUpdateTiming(10ms, 40ms, 30s), owner);
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  bool logged(const std::string& line) {
    auto all = log();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  int count_prefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
  std::thread runner;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(AutoUpdateTest, BuiltinAtStartThenOneDownloadPerDay) {
  start();
  ASSERT_TRUE(wait_until([&] { return !log().empty(); }));
  auto first = log();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "china rules: using built-in lists (112743 domains, 7088 IP ranges)");
  ASSERT_TRUE(wait_until([&] { return logged("china rules: updated (changed=true, 50000 domains, 3000 IP ranges)"); }));
  EXPECT_EQ(rules.CurrentInfo().source, "downloaded");
  // Later ticks find today's files and download nothing.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(srv.hits("/direct-list.txt"), 1);
  EXPECT_EQ(srv.hits("/CN-ip-cidr.txt"), 1);
}

TEST_F(AutoUpdateTest, CachedListsAtStartAndRetriesAfterFailures) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  write(dir.file(kDomainsFile), domain_list(50000));
  write(dir.file(kIPsFile), ip_list(3000));
  set_mtime(dir.file(kDomainsFile), 1792748102);  // 2026-10-23 09:35:02 UTC: not today
  srv.set("/direct-list.txt", 503, "");
  start();
  ASSERT_TRUE(wait_until([&] { return !log().empty(); }));
  EXPECT_EQ(log().at(0), "china rules: using downloaded lists (50000 domains, 3000 IP ranges, 2026-10-23 09:35)");
  std::string failed =
      "china rules: update failed: china: download domains: " + srv.url("/direct-list.txt") + ": HTTP 503 <nil>";
  ASSERT_TRUE(wait_until([&] { return count_prefix(failed) >= 2; })) << ::testing::PrintToString(log());
  // The rules loaded at start stay in use.
  EXPECT_EQ(rules.CurrentInfo().source, "downloaded");
  EXPECT_TRUE(rules.IsChineseDomain("d3.example"));
  // Once a source answers again, the next tick succeeds; the lists were the same.
  srv.set("/direct-list.txt", 200, domain_list(50000));
  ASSERT_TRUE(
      wait_until([&] { return logged("china rules: updated (changed=false, 50000 domains, 3000 IP ranges)"); }));
}

// The first set is built on the pool, so starting returns at once; until it is in use no
// destination counts as Chinese (all of them take the tunnel) and nothing builds a set on the
// caller's thread.
TEST_F(AutoUpdateTest, StartReturnsAtOnceAndRoutesEverythingToTheTunnelUntilReady) {
  // No download may replace the built-in set while this test looks at it: the first tick comes
  // 10 ms after the start, and its set would be built right behind the built-in one.
  srv.set("/direct-list.txt", 503, "");
  srv.set("/CN-ip-cidr.txt", 503, "");
  std::promise<void> release;
  asio::post(pool, [f = release.get_future().share()] { f.wait(); });  // holds the only pool thread
  EXPECT_TRUE(rules.ready());
  start();
  EXPECT_FALSE(rules.ready());
  EXPECT_TRUE(log().empty());
  for (const char* host : {"www.baidu.com", "1.0.1.5"}) EXPECT_FALSE(rules.IsChineseHost(host)) << host;
  EXPECT_EQ(rules.CurrentInfo().domains, 0);
  EXPECT_EQ(rules.CurrentInfo().source, "builtin");

  release.set_value();
  ASSERT_TRUE(wait_until([&] { return rules.ready(); }));
  for (const char* host : {"www.baidu.com", "1.0.1.5"}) EXPECT_TRUE(rules.IsChineseHost(host)) << host;
  EXPECT_FALSE(rules.IsChineseHost("example.org"));
  EXPECT_EQ(rules.CurrentInfo().domains, 112743);
  ASSERT_TRUE(wait_until([&] { return !log().empty(); }));
  EXPECT_EQ(log().at(0), "china rules: using built-in lists (112743 domains, 7088 IP ranges)");
}

// Stopping ends the background task: no tick downloads or logs any more. Started in an owner's
// scope, cancelling that scope ends it the same way.
TEST_F(AutoUpdateTest, StopEndsTheUpdater) {
  srv.set("/direct-list.txt", 503, "");
  start();
  ASSERT_TRUE(wait_until([&] { return count_prefix("china rules: update failed") >= 2; }));
  rules.stopAutoUpdate();
  ASSERT_TRUE(rules.joinAutoUpdate(5s));
  auto logged = log().size();
  auto hits = srv.hits("/direct-list.txt");
  std::this_thread::sleep_for(200ms);  // five ticks
  EXPECT_EQ(log().size(), logged);
  EXPECT_EQ(srv.hits("/direct-list.txt"), hits);

  // Started again, now inside an owner's scope.
  TaskScope owner;
  start(&owner);
  ASSERT_TRUE(wait_until([&] { return srv.hits("/direct-list.txt") >= hits + 2; }));
  EXPECT_EQ(owner.running(), 1u);
  owner.cancel();
  ASSERT_TRUE(owner.joinFor(5s));
  EXPECT_TRUE(rules.joinAutoUpdate(1s));
  hits = srv.hits("/direct-list.txt");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.hits("/direct-list.txt"), hits);
}

// ---- the control API's update ----

TEST(UpdateAnswer, ReportsErrorsAndChanges) {
  // The process's sources point at a closed port (see kSourcesSet).
  ASSERT_TRUE(kSourcesSet);
  asio::thread_pool pool(1);
  TempDir dir;
  Result<bool> r = varkel::testing::run_task(updateAsync(pool, dir.path(), 10s));
  ASSERT_FALSE(r.ok());
  nlohmann::json a = updateAnswer(r);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(
      a["msg"].get<std::string>().rfind("china: download domains: Get \"http://127.0.0.1:1/direct-list.txt\": ", 0), 0u)
      << a.dump();
  EXPECT_EQ(a["rules"]["source"], "builtin");
  EXPECT_EQ(a["rules"]["domains"], 112743);
  EXPECT_FALSE(a.contains("changed"));

  a = updateAnswer(Result<bool>(true));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["changed"], true);
  EXPECT_EQ(a["rules"]["updated_at"], "2026-10-23T00:00:00Z");
  EXPECT_FALSE(a.contains("msg"));
  pool.join();
}
