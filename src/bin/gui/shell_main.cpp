// gui: makes sure varkel-client answers, shows its page in a fixed-size window and keeps the tray
// menu. The start-up order and the tray's actions; the platform side is behind Host.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <thread>

#include "bin/gui/host.h"
#include "lib/base/log.h"

namespace varkel::gui {

namespace {

std::string joinPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); i++) out += (i ? " " : "") + paths[i];
  return out + "]";
}

void spawnClient(Host& host) {
  auto candidates = clientCandidates(exeDir());
  std::error_code ec;
  for (const auto& path : candidates) {
    if (!std::filesystem::exists(path, ec)) continue;
    std::string err;
    if (!host.spawn(path, &err)) logf("spawn client failed: {}", err);
    return;
  }
  logf("spawn client failed: varkel-client not found (searched {})", joinPaths(candidates));
}

void openInBrowser(Host& host, const std::string& url) {
  std::string err;
  if (!host.openBrowser(url, &err)) logf("fallback browser launch failed: {}", err);
}

}  // namespace

int runShell(Host& host, const GuiFlags& flags) {
  if (host.claimInstance() == Instance::Other) {
    log_line("another Varkel GUI is already running; bringing it to front");
    return 0;
  }
  const std::string url = flags.url;
  if (!up(url)) {
    logf("client daemon not reachable on {}, spawning varkel-client", url);
    spawnClient(host);
    waitForUp(url, std::chrono::seconds(15));
  }

  bool display = host.openDisplay();
  Size size = display ? windowSize(flags, host.systemDPI(), host.workAreaHeight()) : Size{};
  if (!display || !host.createWindow(flags.title, size, url)) {
    log_line("WebView2 runtime not available; opening in default browser instead");
    openInBrowser(host, url);
    // Without a window this copy only keeps the single-instance name: a second start opens the
    // browser again.
    host.onShowRequest([&host, url] { openInBrowser(host, url); });
    host.run();
    return 0;
  }
  host.navigate(url);
  auto show = [&host] { host.showWindow(); };
  host.onShowRequest(show);
  host.onTrayShow(show);

  // The indicator tells nothing when its menu opens, so the connect item's label follows the
  // status read every 2 s.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread poll([&host, url, stop] {
    int last = -1;
    while (!*stop) {
      bool connected = trayConnected(url);
      if (static_cast<int>(connected) != last && !*stop) {
        last = connected;
        host.post([&host, connected] { host.setPowerLabel(connected); });
      }
      for (int i = 0; i < 20 && !*stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  host.setupTray([&host, url, stop](TrayItem item) {
    switch (item) {
      case TrayItem::Show:
        host.showWindow();
        break;
      case TrayItem::Power:
        // The page toggles exactly as its own button does and decides from its own state.
        host.evalScript(kTrayPowerScript);
        break;
      case TrayItem::SwitchAccount:
        std::thread([&host, url] {
          // Signing out under a live connection would leave the tunnel up for the next account.
          httpRequest("POST", url + "/v1/disconnect", std::chrono::seconds(10));
          httpRequest("POST", url + "/v1/acct/logout", std::chrono::seconds(10));
          host.post([&host, url] { host.navigate(reloadURL(url)); });
        }).detach();
        host.showWindow();
        break;
      case TrayItem::Quit:
        httpRequest("POST", url + "/v1/quit", std::chrono::seconds(3));
        *stop = true;
        host.removeTray();
        host.hideWindow();
        host.destroyWindow();
        host.quit();
        break;
    }
  });
  host.showWindow();
  host.run();
  *stop = true;
  poll.join();
  return 0;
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
