// The version check: version parsing and ordering, and the three endpoints' answers over a given
// configuration record and a recording launcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update/update.h"

namespace varkel::update {
namespace {

TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    bool valid;
    long long major, minor, patch;
  } cases[] = {
      {"1.3.0", true, 1, 3, 0},
      {" V1.4 ", true, 1, 4, 0},
      {"v2", true, 2, 0, 0},
      {"+1.2.3", true, 1, 2, 3},
      {"1.2.-3", false, 0, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},
      {"1.3.0-beta", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"v", false, 0, 0, 0},
      {"1..2", false, 0, 0, 0},
      {"vv1", false, 0, 0, 0},
      {"1.x", false, 0, 0, 0},
      {"99999999999999999999", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = parseVersion(c.text);
    EXPECT_EQ(v.valid, c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(v.major, c.major) << c.text;
      EXPECT_EQ(v.minor, c.minor) << c.text;
      EXPECT_EQ(v.patch, c.patch) << c.text;
    }
  }
}

TEST(Version, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.4", "1.3.0", 1}, {"1.3", "1.3.0", 0},      {"1.2.9", "1.3.0", -1}, {"1.10.0", "1.9.9", 1},
      {"2", "1.99.99", 1},  {"1.3.0-beta", "1.0", 0}, {"1.3.0", "junk", 0},   {"1.3.1", "1.3.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

struct Recorder {
  std::vector<std::string> opened;
  Error fail;
  Opener opener() {
    return [this](const std::string& u) {
      if (fail) return fail;
      opened.push_back(u);
      return Error();
    };
  }
};

ServerVersion record(const char* version, const char* windows, const char* site) {
  return serverVersionFromJSON(json{{"version", version},
                                    {"windows_download_url", windows},
                                    {"mac_download_url", "https://m.example/"},
                                    {"release_notes", "notes"},
                                    {"site_url", site}});
}

TEST(UpdateCheck, OffersOnlyANewerVersionWithAUsableLink) {
  struct Case {
    const char* version;
    const char* windows;
    bool has;
    const char* latest;
  } cases[] = {
      {"v1.4", "https://d.example/x.exe", true, "v1.4"},
      {" 1.3.1 ", "https://d.example/x.exe", true, "1.3.1"},
      {"1.3", "https://d.example/x.exe", false, "1.3"},
      {"1.2.9", "https://d.example/x.exe", false, "1.2.9"},
      {"1.4.0-beta", "https://d.example/x.exe", false, "1.4.0-beta"},
      {"1.4.0", " https://d.example/x.exe", false, "1.4.0"},  // not trimmed: fails the URL test
      {"1.4.0", "ftp://d.example/x.exe", false, "1.4.0"},
      {"1.4.0", "", false, "1.4.0"},
  };
  for (const auto& c : cases) {
    json r = updateCheck(record(c.version, c.windows, "https://site.example"), "1.3.0");
    ASSERT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["msg"], "ok");
    EXPECT_EQ(r["data"]["has_update"], c.has) << c.version << " " << c.windows;
    EXPECT_EQ(r["data"]["latest"], c.latest);
    EXPECT_EQ(r["data"]["current"], "1.3.0");
    EXPECT_EQ(r["data"]["release_notes"], "notes");
    EXPECT_EQ(r["data"]["site"], "https://site.example");
  }
  json bad = updateCheck(Result<ServerVersion>(makeError("dial tcp: refused")), "1.3.0");
  EXPECT_EQ(bad, json({{"ok", false}, {"code", 0}, {"msg", "无法获取版本信息: dial tcp: refused"}, {"field", ""}}));
}

TEST(UpdateDownload, OpensOnlyASafeLink) {
  Recorder rec;
  json r = updateDownload(record("1.4.0", "https://d.example/x.exe", ""), rec.opener());
  EXPECT_EQ(r["data"], json({{"url", "https://d.example/x.exe"}, {"opened", true}}));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://d.example/x.exe"});

  for (const char* link : {"", " https://d.example/x.exe", "javascript:alert(1)", "file:///bin/sh"}) {
    json no = updateDownload(record("1.4.0", link, ""), rec.opener());
    EXPECT_EQ(no["msg"], "暂无可用的下载地址") << link;
    EXPECT_EQ(no["code"], 0);
  }
  EXPECT_EQ(rec.opened.size(), 1u);

  rec.fail = makeError("exec: \"xdg-open\": No such file or directory");
  json failed = updateDownload(record("1.4.0", "https://d.example/x.exe", ""), rec.opener());
  EXPECT_EQ(failed["msg"], "无法打开浏览器: exec: \"xdg-open\": No such file or directory");
  json unreachable = updateDownload(Result<ServerVersion>(makeError("timeout")), rec.opener());
  EXPECT_EQ(unreachable["msg"], "无法获取版本信息: timeout");
}

TEST(OpenSite, TrimmedSafeSiteOrTheMissingSiteText) {
  Recorder rec;
  json r = openSite(record("", "", "  https://site.example/home  "), rec.opener());
  EXPECT_EQ(r["data"], json({{"url", "https://site.example/home"}, {"opened", true}}));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://site.example/home"});
  for (const char* site : {"ftp://site.example", "https://", ""}) {
    json no = openSite(record("", "", site), rec.opener());
    EXPECT_EQ(no, json({{"ok", false}, {"code", 0}, {"msg", "官网地址未配置，请联系客服"}, {"field", ""}})) << site;
  }
  // A backend failure is not reported as such.
  json down = openSite(Result<ServerVersion>(makeError("refused")), rec.opener());
  EXPECT_EQ(down["msg"], "官网地址未配置，请联系客服");
  EXPECT_EQ(rec.opened.size(), 1u);
}

}  // namespace
}  // namespace varkel::update
