#include "bin/gui/shell.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/base/json.h"

namespace varkel::gui {

namespace {

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -h int\n"
         "    \twindow height in physical pixels (0 = auto from screen DPI)\n"
         "  -title string\n"
         "    \twindow title (default \"" +
         std::string(kProductTitle) +
         "\")\n"
         "  -url string\n"
         "    \tclient control URL to load (default \"" +
         std::string(kDefaultURL) +
         "\")\n"
         "  -w int\n"
         "    \twindow width in physical pixels (0 = auto from screen DPI)\n";
}

bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

GuiFlags parseGuiFlags(const std::string& program, const std::vector<std::string>& args) {
  GuiFlags f;
  auto fail = [&](const std::string& why) {
    f.exitStatus = 2;
    f.message = why + "\n" + usage(program);
    return f;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help") {
      f.exitStatus = 0;
      f.message = usage(program);
      return f;
    }
    if (name != "url" && name != "title" && name != "w" && name != "h") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "url") {
      f.url = *value;
    } else if (name == "title") {
      f.title = *value;
    } else {
      int v = 0;
      if (!parseInt(*value, v)) return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
      (name == "w" ? f.width : f.height) = v;
    }
  }
  return f;
}

Size autoWindowSize(int systemDPI, int workAreaHeight) {
  double scale = std::max(1.0, systemDPI / 96.0);
  Size s{static_cast<int>(std::floor(390 * scale + 0.5)), static_cast<int>(std::floor(645 * scale + 0.5))};
  if (workAreaHeight >= 1) {
    int limit = workAreaHeight * 9 / 10;
    if (limit < s.height) {
      s.width = static_cast<int>(std::floor(static_cast<double>(limit) / s.height * s.width + 0.5));
      s.height = limit;
    }
  }
  return s;
}

Size windowSize(const GuiFlags& flags, int systemDPI, int workAreaHeight) {
  if (flags.width < 1 || flags.height < 1) return autoWindowSize(systemDPI, workAreaHeight);
  return {flags.width, flags.height};
}

HttpAnswer httpRequest(const std::string& method, const std::string& url, std::chrono::milliseconds timeout) {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  HttpAnswer out;
  CURL* c = initialised ? curl_easy_init() : nullptr;
  if (c == nullptr) {
    out.error = "curl unavailable";
    return out;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The control API is on loopback: a proxy from the environment must never sit in between.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    out.ok = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    out.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(c);
  return out;
}

bool up(const std::string& controlURL) {
  // A listener that accepts but never answers must not stall the start: the probe is bounded.
  return httpRequest("GET", controlURL + "/v1/status", std::chrono::seconds(3)).ok;
}

bool waitForUp(const std::string& controlURL, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (up(controlURL)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

bool statusConnected(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  const json& j = *parsed;
  auto c = j.find("connected");
  if (c == j.end() || !c->is_object()) return false;
  auto cc = c->find("connected");
  return cc != c->end() && cc->is_boolean() && cc->get<bool>();
}

bool trayConnected(const std::string& controlURL) {
  auto a = httpRequest("GET", controlURL + "/v1/status", std::chrono::milliseconds(800));
  return a.ok && statusConnected(a.body);
}

std::string reloadURL(const std::string& controlURL) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return controlURL + "?t=" + std::to_string(ns.count());
}

std::vector<std::string> clientCandidates(const std::string& exeDir) {
  namespace fs = std::filesystem;
  fs::path dir(exeDir);
  return {(dir / "varkel-client").string(), (dir.parent_path() / "build" / "varkel-client").lexically_normal().string()};
}

std::string exeDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace varkel::gui
