#include "core/service/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/config/config.h"
#include "core/service/service.h"
#include "lib/base/log.h"

namespace varkel::service {
namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string autostartPath(const DesktopPaths& paths) { return paths.autostartDir + "/" + kAutostartFileName; }

json desktopAnswer(Control& ctl, const DesktopPaths& paths) {
  return json{{"ok", true},
              {"autostart", autostartOn(paths)},
              {"connect_on_start", ctl.config->currentConfig().connectOnStart},
              {"log_path", paths.logPath}};
}

json desktopFail(const std::string& msg) { return json{{"ok", false}, {"error", msg}}; }

struct DesktopReq {
  std::optional<bool> autostart, connectOnStart;
};

// A body decodes as a whole or not at all: a present, non-null switch that is not a bool fails.
std::optional<DesktopReq> decodeDesktopReq(const Result<std::string>& body) {
  if (!body.ok()) return std::nullopt;
  DesktopReq r;
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return r;  // nothing to change
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  struct {
    const char* key;
    std::optional<bool> DesktopReq::*field;
  } const fields[] = {{"autostart", &DesktopReq::autostart}, {"connect_on_start", &DesktopReq::connectOnStart}};
  for (const auto& f : fields) {
    const json* v = findKey(*j, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) return std::nullopt;
    r.*(f.field) = v->get<bool>();
  }
  return r;
}

Task<void> connectOnce(std::shared_ptr<Control> ctl, std::shared_ptr<http::ControlMux> routes) {
  http::ControlRequest req;
  req.method = "POST";
  req.target = req.path = "/v1/connect";
  req.host = ctl->config->currentConfig().ControlAddr;
  http::ControlResponse resp;
  co_await routes->serve(req, resp);
  auto answer = parseJSON(resp.body);
  if (resp.status == 200 && answer && answer->value("ok", false)) {
    logf("connect on start: ok");
  } else if (answer && answer->contains("error") && (*answer)["error"].is_string()) {
    logf("connect on start: {}", (*answer)["error"].get<std::string>());
  } else {
    logf("connect on start: failed ({})", resp.status);
  }
}

}  // namespace

DesktopPaths desktopPaths() {
  DesktopPaths p;
  p.user = platform::desktopUser();
  if (auto dir = platform::userAutostartDir(); dir.ok()) p.autostartDir = *dir;
  if (auto dir = platform::userStateDir(); dir.ok()) p.logPath = *dir + "/" + kClientLogName;
  return p;
}

std::string autostartEntry() {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varkel\n"
         "Name[zh_CN]=岚途加速器\n"
         "Comment=Start Varkel in the notification area at login\n"
         "Comment[zh_CN]=登录时在通知区域启动岚途加速器\n"
         "Exec=varkel-gui -hidden\n"
         "Icon=varkel\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostartOn(const DesktopPaths& paths) {
  if (paths.autostartDir.empty()) return false;
  struct stat st {};
  return ::stat(autostartPath(paths).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error setAutostart(const DesktopPaths& paths, bool on) {
  if (paths.autostartDir.empty()) return Error("no autostart folder");
  const std::string path = autostartPath(paths);
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error("remove " + path + ": " + std::strerror(errno));
    return {};
  }
  if (Error err = platform::makeUserDirs(paths.autostartDir, paths.user)) return err;
  if (Error err = config::writeFileAtomic(path, autostartEntry())) return err;
  // The folder may be root's from an earlier elevated run; the entry is the user's either way.
  return platform::giveToUser(path, paths.user);
}

Error openClientLog(const DesktopPaths& paths) {
  if (paths.logPath.empty()) return Error("no state folder for the log");
  if (Error err = platform::makeUserDirs(folderOf(paths.logPath), paths.user)) return err;
  LogFileOptions opts;
  opts.maxBytes = kClientLogMaxBytes;
  if (paths.user.elevatedFor) {
    opts.owner = static_cast<int>(paths.user.uid);
    opts.group = static_cast<int>(paths.user.gid);
  }
  return openLogFile(paths.logPath, opts);
}

Task<void> desktopHandler(std::shared_ptr<Control> ctl, http::ControlRequest& req, http::ControlResponse& resp) {
  DesktopPaths paths = desktopPaths();
  if (req.method != "POST") {
    writeJSON(resp, desktopAnswer(*ctl, paths));
    co_return;
  }
  auto body = co_await req.readBody();
  auto r = decodeDesktopReq(body);
  if (!r) {
    writeError(resp, 400, "bad json");
    co_return;
  }
  if (r->autostart) {
    const DesktopPaths* pp = &paths;
    const bool on = *r->autostart;
    Error err = co_await runBlocking(ctl->rt.blocking(), [pp, on] { return setAutostart(*pp, on); });
    if (err) {
      logf("autostart: {}", err.text());
      writeJSON(resp, desktopFail(on ? "无法写入自启动项" : "无法删除自启动项"));
      co_return;
    }
  }
  if (r->connectOnStart) {
    const bool on = *r->connectOnStart;
    bool before = ctl->config->currentConfig().connectOnStart;
    ctl->config->changeConfig([on](config::Config& c) { c.connectOnStart = on; });
    if (Error err = co_await ctl->config->saveConfig()) {
      ctl->config->changeConfig([before](config::Config& c) { c.connectOnStart = before; });
      writeJSON(resp, desktopFail("无法保存设置"));
      co_return;
    }
  }
  writeJSON(resp, desktopAnswer(*ctl, paths));
}

void addDesktopRoutes(http::ControlMux& mux, std::shared_ptr<Control> ctl) {
  mux.handle("/v1/desktop", [ctl = std::move(ctl)](http::ControlRequest& req, http::ControlResponse& resp) {
    return desktopHandler(ctl, req, resp);
  });
}

bool connectNeedsSignIn(const config::Config& cfg) {
  return cfg.SelectedNode == "auto" || cfg.SelectedNode.rfind("api-", 0) == 0;
}

void connectOnStart(std::shared_ptr<Control> ctl, std::shared_ptr<http::ControlMux> routes) {
  config::Config cfg = ctl->config->currentConfig();
  if (!cfg.connectOnStart) return;
  if (connectNeedsSignIn(cfg) && cfg.APIToken.empty()) {
    logf("connect on start: not signed in, staying disconnected");
    return;
  }
  // Taken before ctl moves into the coroutine's frame: arguments are evaluated in no fixed order.
  auto ex = ctl->rt.net().get_executor();
  std::shared_ptr<TaskScope> scope = ctl->scope;
  scope->spawn(ex, connectOnce(std::move(ctl), std::move(routes)));
}

}  // namespace varkel::service
