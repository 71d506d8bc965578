#include "bin/gui/shell.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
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
         "  -hidden\n"
         "    \tstart in the tray only, without showing the window\n"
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
    if (name == "hidden") {
      // A boolean flag: "-hidden" alone, or "-hidden=true|false"; it never takes the next word.
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
          *value == "True") {
        f.hidden = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "False") {
        f.hidden = false;
      } else {
        return fail("invalid boolean value \"" + *value + "\" for -hidden: parse error");
      }
      continue;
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
  auto parsed = parseJSON(body);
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

std::vector<std::string> clientCandidates(const std::string& exeDir, const std::string& prefixBin) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  constexpr const char* kClient = "varkel-client.exe";
#else
  constexpr const char* kClient = "varkel-client";
#endif
  fs::path dir(exeDir);
  std::vector<std::string> out{(dir / kClient).lexically_normal().string(),
                               (dir.parent_path() / "build" / kClient).lexically_normal().string()};
  if (!prefixBin.empty()) {
    std::string installed = (fs::path(prefixBin) / kClient).lexically_normal().string();
    if (std::find(out.begin(), out.end(), installed) == out.end()) out.push_back(installed);
  }
  return out;
}

int controlPort(const std::string& controlURL) {
  auto scheme = controlURL.find("://");
  if (scheme == std::string::npos) return 0;
  std::string rest = controlURL.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return 0;
  std::string port;
  if (rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return 0;
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    port = rest.substr(colon + 1);
    if (colon == 0) return 0;
  }
  if (port.empty()) return controlURL.rfind("https", 0) == 0 ? 443 : 80;
  int v = 0;
  if (!parseInt(port, v) || v < 1 || v > 65535) return 0;
  return v;
}

// The folders, the child's end and the port probe of Windows are in windows/shell_windows.cpp.
#ifndef _WIN32
std::string clientLogPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.local/state";
  }
  return base + "/Varkel/varkel-client.log";
}
#endif

std::optional<ClientStatus> parseStatus(const std::string& body) {
  ClientStatus out;
  out.connected = statusConnected(body);
  auto j = json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto k = j.find("kicked");
    if (k != j.end() && k->is_string()) out.kicked = k->get<std::string>();
  }
  return out;
}

std::optional<ClientStatus> readStatus(const std::string& controlURL, std::chrono::milliseconds timeout) {
  auto a = httpRequest("GET", controlURL + "/v1/status", timeout);
  if (!a.ok) return std::nullopt;
  return parseStatus(a.body);
}

const char* trayIconName(TrayState s) {
  switch (s) {
    case TrayState::kConnected: return "varkel-connected";
    case TrayState::kConnecting: return "varkel-connecting";
    case TrayState::kDisconnected: break;
  }
  return "varkel-disconnected";
}

const char* trayStateText(TrayState s) {
  switch (s) {
    case TrayState::kConnected: return "已连接";
    case TrayState::kConnecting: return "正在连接…";
    case TrayState::kDisconnected: break;
  }
  return "未连接";
}

// ---- StatusWatch

void StatusWatch::actionStarted(Clock::time_point now) {
  actions_++;
  lastActionStart_ = now;
}

void StatusWatch::actionEnded(Clock::time_point now) {
  if (actions_ > 0) actions_--;
  lastActionEnd_ = now;
}

void StatusWatch::connectStarted(Clock::time_point now) {
  connecting_++;
  lastConnectStart_ = now;
}

std::optional<Notice> StatusWatch::connectEnded(bool failed, const std::string& why, bool userSees) {
  if (connecting_ > 0) connecting_--;
  if (!failed || userSees) return std::nullopt;
  return Notice{"连接失败", why.empty() ? std::string("无法连接到加速节点，请打开窗口重试。") : why};
}

bool StatusWatch::userActing(Clock::time_point now) const {
  if (actions_ > 0 && now - lastActionStart_ < kActionLimit) return true;
  return lastActionEnd_ != Clock::time_point{} && now - lastActionEnd_ < kActionGrace;
}

std::vector<Notice> StatusWatch::observe(const std::optional<ClientStatus>& st, Clock::time_point now) {
  std::vector<Notice> out;
  bool nowConnected = st && st->connected;
  std::string kicked = st ? st->kicked : kicked_;
  bool newKick = known_ && !kicked.empty() && kicked != kicked_;
  if (newKick) out.push_back(Notice{"账号已在其他设备登录", kicked});
  // The kick's own notice already says the connection ended.
  if (known_ && connected_ && !nowConnected && !newKick && !userActing(now)) {
    out.push_back(Notice{"连接已断开", st ? "加速连接意外中断，请打开窗口重新连接。"
                                          : "客户端程序已停止运行，加速连接已中断，正在重新启动客户端。"});
  }
  known_ = true;
  connected_ = nowConnected;
  if (st) kicked_ = kicked;
  return out;
}

TrayState StatusWatch::trayState(Clock::time_point now) const {
  if (connected_) return TrayState::kConnected;
  if (connecting_ > 0 && now - lastConnectStart_ < kActionLimit) return TrayState::kConnecting;
  return TrayState::kDisconnected;
}

// ---- the page shown when the client cannot be reached

namespace {

std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string troublePage(const ClientTrouble& t) {
  std::string port = std::to_string(t.port);
  std::string zhWhat, enWhat, zhDo, enDo;
  switch (t.kind) {
    case ClientTrouble::Kind::kNotFound:
      zhWhat = "找不到客户端程序 varkel-client，无法启动加速服务。";
      enWhat = "The client program varkel-client was not found, so the service cannot start.";
      zhDo = "请重新安装岚途加速器，然后再打开本程序。";
      enDo = "Reinstall Varkel, then open this program again.";
      break;
    case ClientTrouble::Kind::kPortTaken:
      zhWhat = "控制端口 " + port + " 已被其他程序占用，客户端无法启动。";
      enWhat = "The control port " + port + " is in use by another program, so the client cannot start.";
      zhDo = "请关闭占用端口 " + port + " 的程序（可用命令 ss -ltnp 查看），本窗口会自动重试。";
      enDo = "Close the program that uses port " + port + " (ss -ltnp shows it); this window retries by itself.";
      break;
    case ClientTrouble::Kind::kExited:
      zhWhat = "客户端程序启动后立即退出了。";
      enWhat = "The client program exited right after it started.";
      zhDo = "请查看日志文件了解原因，修正后本窗口会自动重试。";
      enDo = "See the log file for the cause; this window retries by itself once it is fixed.";
      break;
    case ClientTrouble::Kind::kNoAnswer:
      zhWhat = "客户端程序没有在端口 " + port + " 上响应。";
      enWhat = "The client program does not answer on port " + port + ".";
      zhDo = "请稍候，本窗口会自动重试；若一直如此，请查看日志文件。";
      enDo = "Please wait, this window retries by itself; if it stays like this, see the log file.";
      break;
  }
  // The command to look the port up stays on one line.
  auto withCommand = [](std::string escaped) {
    const std::string cmd = "ss -ltnp";
    if (auto i = escaped.find(cmd); i != std::string::npos)
      escaped.replace(i, cmd.size(), "<span class=\"nw\">" + cmd + "</span>");
    return escaped;
  };
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>岚途加速器</title><style>"
      "html{background:#e6eefb}body{margin:0;padding:28px 18px;box-sizing:border-box;min-height:100vh;"
      "font:15px/1.55 \"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif;color:#1f2a3a;"
      "background:linear-gradient(#f7f9fc,#e6eefb)}.nw{white-space:nowrap}"
      ".card{padding:20px 18px;background:#fff;border-radius:14px;"
      "box-shadow:0 4px 18px rgba(30,60,120,.12)}"
      "h1{font-size:19px;margin:0 0 4px;color:#c0392b}h2{font-size:14px;margin:0 0 "
      "14px;color:#7a8494;font-weight:normal}"
      "p{margin:8px 0}.en{color:#5c6778;font-size:13px}"
      ".k{font-weight:600}code{display:block;margin:6px 0 0;padding:8px 10px;background:#eef2f8;border-radius:8px;"
      "font:12px monospace;word-break:break-all;color:#1f2a3a}.d{margin-top:14px;font-size:12px;color:#7a8494;"
      "word-break:break-all}</style></head><body><div class=\"card\">"
      "<h1>无法连接到客户端</h1><h2>Cannot reach the client</h2>"
      "<p>" +
      escapeHTML(zhWhat) + "</p><p class=\"en\">" + escapeHTML(enWhat) +
      "</p>"
      "<p class=\"k\">怎么办 · What to do</p><p>" +
      withCommand(escapeHTML(zhDo)) + "</p><p class=\"en\">" + withCommand(escapeHTML(enDo)) +
      "</p><p class=\"k\">控制端口 · Control port</p><code>" + escapeHTML(t.address) +
      "</code><p class=\"k\">日志文件 · Log file</p><code>" + escapeHTML(t.logPath) + "</code>";
  if (!t.detail.empty()) html += "<p class=\"d\">" + escapeHTML(t.detail) + "</p>";
  html += "</div></body></html>";
  return html;
}

#ifndef _WIN32
std::string exeDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}
#endif

}  // namespace varkel::gui

#ifndef _WIN32
namespace varkel::gui {

bool childEnded(int pid) {
  if (pid <= 0) return true;
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the host's reaper still collects the status.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

bool portAccepts(const std::string& controlURL) {
  auto scheme = controlURL.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = controlURL.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = rest;
  if (!rest.empty() && rest[0] == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
  }
  int port = controlPort(controlURL);
  if (host.empty() || port == 0) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace varkel::gui
#endif
