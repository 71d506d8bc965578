// gui: makes sure varkel-client answers, shows its page in a fixed-size window and keeps the tray
// icon and menu in step with the client. The start-up order, the tray's actions, the watch over
// the client (restarting it when it dies) and the notifications; the platform side is behind Host.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include "bin/gui/host.h"
#include "lib/base/json.h"
#include "lib/base/log.h"

#ifndef VARKEL_INSTALL_BINDIR
#define VARKEL_INSTALL_BINDIR ""
#endif

namespace varkel::gui {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); i++) out += (i ? " " : "") + paths[i];
  return out + "]";
}

// host:port of a control URL, for the people reading the error page.
std::string hostPort(const std::string& url) {
  auto s = url.find("://");
  std::string rest = s == std::string::npos ? url : url.substr(s + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Sleeps up to d in short steps; false when stop was set meanwhile.
bool nap(Clock::duration d, const std::atomic<bool>& stop) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (stop) return false;
    std::this_thread::sleep_for(50ms);
  }
  return !stop;
}

struct Launch {
  bool up = false;
  ClientTrouble trouble;
};

ClientTrouble troubleFor(const std::string& url, ClientTrouble::Kind kind, std::string detail) {
  ClientTrouble t;
  t.kind = kind;
  t.detail = std::move(detail);
  t.port = controlPort(url);
  t.address = hostPort(url);
  t.logPath = clientLogPath();
  return t;
}

// Starts varkel-client and waits up to 15 s for it to answer; a client that ends before
// answering ends the wait. A port that accepts connections but gives no HTTP answer belongs to
// another program: a client started then could only fail to bind, so none is.
Launch startClient(Host& host, const std::string& url, const std::atomic<bool>& stop) {
  if (portAccepts(url)) {
    std::string why = hostPort(url) + " is held by another program (it accepts connections but does not answer)";
    logf("spawn client failed: {}", why);
    return {false, troubleFor(url, ClientTrouble::Kind::kPortTaken, why)};
  }
  auto candidates = clientCandidates(exeDir(), VARKEL_INSTALL_BINDIR);
  std::error_code ec;
  std::string path;
  for (const auto& c : candidates) {
    if (std::filesystem::exists(c, ec)) {
      path = c;
      break;
    }
  }
  if (path.empty()) {
    std::string why = "varkel-client not found (searched " + joinPaths(candidates) + ")";
    logf("spawn client failed: {}", why);
    return {false, troubleFor(url, ClientTrouble::Kind::kNotFound, why)};
  }
  std::string err;
  int pid = host.spawn(path, &err);
  if (pid == 0) {
    logf("spawn client failed: {}", err);
    return {false, troubleFor(url, ClientTrouble::Kind::kExited, path + ": " + err)};
  }
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && !stop) {
    if (up(url)) return {true, {}};
    if (childEnded(pid)) break;
    nap(300ms, stop);
  }
  if (up(url)) return {true, {}};
  bool ended = childEnded(pid);
  ClientTrouble::Kind kind = ClientTrouble::Kind::kNoAnswer;
  std::string detail = path + " does not answer on " + hostPort(url) + " within 15 s";
  if (portAccepts(url)) {
    kind = ClientTrouble::Kind::kPortTaken;
    detail = hostPort(url) + " accepts connections but gives no answer";
  } else if (ended) {
    kind = ClientTrouble::Kind::kExited;
    detail = path + " ended before answering on " + hostPort(url);
  }
  logf("client: {}", detail);
  return {false, troubleFor(url, kind, detail)};
}

// The refusal of a control answer: "" when ok, else its error (or msg) text.
std::string refusalOf(const HttpAnswer& a) {
  if (!a.ok) return a.error.empty() ? "no answer" : a.error;
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return a.status >= 200 && a.status < 300 ? "" : "HTTP " + std::to_string(a.status);
  if (j.value("ok", true)) return "";
  std::string e = j.value("error", "");
  return e.empty() ? j.value("msg", "") : e;
}

class Shell {
 public:
  Shell(Host& host, const GuiFlags& flags) : host_(host), flags_(flags), url_(flags.url) {}

  int run() {
    if (host_.claimInstance() == Instance::kOther) {
      logLine("another Varkel GUI is already running; bringing it to front");
      return 0;
    }
    Launch first{true, {}};
    if (!up(url_)) {
      logf("client daemon not reachable on {}, spawning varkel-client", url_);
      first = startClient(host_, url_, stop_);
    }

    std::string why;
    bool display = host_.openDisplay(&why);
    Size size = display ? windowSize(flags_, host_.systemDPI(), host_.workAreaHeight()) : Size{};
    window_ = display && host_.createWindow(flags_.title, size, url_, &why);
    if (!window_) {
      logf("web view not available ({}); opening in default browser instead", why);
      openInBrowser();
      host_.onShowRequest([this] { openInBrowser(); });
    } else {
      // Until something more precise is known, a page that cannot load says the client is silent.
      host_.setErrorPage(troublePage(first.up ? troubleFor(url_, ClientTrouble::Kind::kNoAnswer, "") : first.trouble));
      host_.navigate(url_);
      auto show = [this] { host_.showWindow(); };
      host_.onShowRequest(show);
      host_.onTrayShow(show);
      host_.onPageRequest([this](const PageRequest& r) { pageRequest(r); });
    }
    setupTray();
    if (window_ && !flags_.hidden) host_.showWindow();

    std::thread watcher([this, down = !first.up] { watchClient(down); });
    host_.run();
    stop_ = true;
    watcher.join();
    return 0;
  }

 private:
  void openInBrowser() {
    std::string err;
    if (!host_.openBrowser(url_, &err)) logf("fallback browser launch failed: {}", err);
  }

  void show() {
    if (window_) {
      host_.showWindow();
    } else {
      openInBrowser();
    }
  }

  void setupTray() {
    Host::TrayHooks hooks;
    hooks.activate = [this] { show(); };
    // The connect item says what the client reports right now, read as the menu opens.
    hooks.aboutToShow = [this] {
      auto st = readStatus(url_, 800ms);
      if (st) {
        apply(st);
      } else {
        host_.setPowerLabel(false);
      }
    };
    hooks.onItem = [this](TrayItem item) { trayItem(item); };
    hooks.hostChanged = [this](bool shown) { trayShown_ = shown; };
    host_.setupTray(std::move(hooks));
  }

  void trayItem(TrayItem item) {
    switch (item) {
      case TrayItem::kShow: show(); break;
      case TrayItem::kPower:
        trayPowerAt_ = Clock::now();
        if (window_) {
          // The page toggles exactly as its own button does and decides from its own state.
          host_.evalScript(kTrayPowerScript);
        } else {
          powerWithoutPage();
        }
        break;
      case TrayItem::kSwitchAccount:
        watch_.actionStarted(Clock::now());
        std::thread([this] {
          // Signing out under a live connection would leave the tunnel up for the next account.
          httpRequest("POST", url_ + "/v1/disconnect", 10s);
          httpRequest("POST", url_ + "/v1/acct/logout", 10s);
          host_.post([this] {
            watch_.actionEnded(Clock::now());
            if (window_) {
              host_.navigate(reloadURL(url_));
            } else {
              openInBrowser();
            }
          });
        }).detach();
        if (window_) host_.showWindow();
        break;
      case TrayItem::kQuit:
        stop_ = true;
        watch_.actionStarted(Clock::now());
        httpRequest("POST", url_ + "/v1/quit", 3s);
        host_.removeTray();
        host_.hideWindow();
        host_.destroyWindow();
        host_.quit();
        break;
    }
  }

  // Without a page the tray's connect item asks the client itself.
  void powerWithoutPage() {
    auto now = Clock::now();
    watch_.actionStarted(now);
    bool connect = !watch_.connected();
    if (connect) watch_.connectStarted(now);
    host_.setTrayState(watch_.trayState(now));
    std::thread([this, connect] {
      auto a = httpRequest("POST", url_ + (connect ? "/v1/connect" : "/v1/disconnect"), 25s);
      std::string refused = refusalOf(a);
      host_.post([this, connect, refused] {
        auto now = Clock::now();
        watch_.actionEnded(now);
        if (connect) {
          // Nothing else shows this answer: without a page, a failure is told as a notification.
          if (auto n = watch_.connectEnded(!refused.empty(), refused, false)) notify(*n);
        }
        host_.setTrayState(watch_.trayState(now));
        pollNow_ = true;
      });
    }).detach();
  }

  void pageRequest(const PageRequest& r) {
    auto now = Clock::now();
    bool connect = r.path == "/v1/connect";
    if (r.started) {
      watch_.actionStarted(now);
      if (connect) {
        watch_.connectStarted(now);
        // The page's connect right after the tray's item is that item's (the page first reads
        // the status, which takes at most a few seconds).
        bool fromTray = trayPowerAt_ != Clock::time_point{} && now - trayPowerAt_ < 6s;
        if (fromTray) trayPowerAt_ = {};
        connectFromTray_.push_back(fromTray);
      }
    } else {
      watch_.actionEnded(now);
      // The client has agreed to restart elevated: the copy that follows it needs the port.
      if (r.path == "/v1/elevate" && r.ok) handoverUntil_ = now + 20s;
      if (connect) {
        bool fromTray = false;
        if (!connectFromTray_.empty()) {
          fromTray = connectFromTray_.front();
          connectFromTray_.pop_front();
        }
        // A connect from the tray brings the window up with the page's message; one whose answer
        // lands while the window is away is told as a notification.
        bool sees = host_.windowVisible() || fromTray;
        if (auto n = watch_.connectEnded(!r.ok, r.error, sees)) notify(*n);
      }
      pollNow_ = true;
    }
    host_.setTrayState(watch_.trayState(now));
  }

  void notify(const Notice& n) {
    logf("notification: {}: {}", n.summary, n.body);
    host_.notify(n.summary, n.body);
  }

  // One status read on the window's thread: the tray's icon, tooltip and label follow, and what
  // changed unasked is told.
  void apply(const std::optional<ClientStatus>& st) {
    auto now = Clock::now();
    for (const auto& n : watch_.observe(st, now)) notify(n);
    host_.setTrayState(watch_.trayState(now));
    host_.setPowerLabel(watch_.connected());
  }

  // The status poll, and the client's restart when its reads fail: a client that died is started
  // again as at start-up, and the page is reloaded once it answers; one that cannot start gets the
  // error page and is tried again later, less and less often.
  void watchClient(bool down) {
    const auto started = Clock::now();
    bool trayChecked = !(window_ && flags_.hidden);
    int failures = 0;
    auto backoff = 5s;
    auto nextTry = Clock::now() + (down ? backoff : 0s);
    while (!stop_) {
      if (!trayChecked && Clock::now() - started >= kTrayWait) {
        trayChecked = true;
        // Started hidden where no panel shows tray icons (or none has come up by then, as at a
        // login where the panel starts late): the window goes to the task bar minimised, since
        // nothing else could bring it back.
        host_.post([this] {
          if (trayShown_) return;
          logLine("tray: no panel shows the icon; showing the window minimised");
          host_.showMinimised();
        });
      }
      auto st = readStatus(url_, 3s);
      if (stop_) break;
      host_.post([this, st] { apply(st); });
      if (st) {
        failures = 0;
        backoff = 5s;
        if (down) {
          down = false;
          logf("client answers again on {}; reloading the page", url_);
          if (window_) host_.post([this] { host_.navigate(reloadURL(url_)); });
        }
      } else if (++failures >= 2 && Clock::now() >= nextTry) {
        down = true;
        // An elevated restart hands over to a new copy of the client: it binds the port once
        // its predecessor has left, and a second copy started now would compete for it.
        if (Clock::now() < handoverUntil_.load()) {
          nap(300ms, stop_);
          continue;
        }
        logf("client daemon not reachable on {}, spawning varkel-client", url_);
        Launch l = startClient(host_, url_, stop_);
        if (!l.up && !stop_) {
          std::string page = troublePage(l.trouble);
          if (window_) {
            host_.post([this, page] {
              host_.setErrorPage(page);
              host_.navigate(url_);
            });
          }
          nextTry = Clock::now() + backoff;
          backoff = std::min<std::chrono::seconds>(backoff * 2, 60s);
        }
        continue;  // read again at once: a client that came up is seen without a pause
      }
      for (int i = 0; i < 40 && !stop_ && !pollNow_.exchange(false); i++) std::this_thread::sleep_for(50ms);
    }
  }

  Host& host_;
  const GuiFlags flags_;
  const std::string url_;
  // How long a hidden start waits for a panel to show the tray icon.
  static constexpr auto kTrayWait = 10s;

  bool window_ = false;
  bool trayShown_ = false;  // window's thread only
  StatusWatch watch_;       // window's thread only
  Clock::time_point trayPowerAt_{};
  std::deque<bool> connectFromTray_;  // per page connect in flight: started by the tray's item
  std::atomic<bool> stop_{false}, pollNow_{false};
  std::atomic<Clock::time_point> handoverUntil_{Clock::time_point{}};
};

}  // namespace

int runShell(Host& host, const GuiFlags& flags) {
  Shell shell(host, flags);
  return shell.run();
}

}  // namespace varkel::gui

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = varkel::gui::parseGuiFlags("gui", args);
  if (flags.exitStatus >= 0) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.exitStatus;
  }
  auto host = varkel::gui::makeHost();
  int status = varkel::gui::runShell(*host, flags);
  std::fflush(stdout);
  std::fflush(stderr);
  // A sign-out still waiting for its answer must not hold the exit or outlive the window.
  std::_Exit(status);
}
