// An elevated varkel-client (root, PKEXEC_UID naming the desktop user) points that user's own
// proxy settings at its ports and gives them back, never root's. The user is a throwaway account
// that exists only in a private mount namespace of this test: its passwd line is bind-mounted
// over /etc/passwd and its runtime folder lives on a private tmpfs at /run/user.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gio/gio.h>

#include "lib/base/json.h"
#include "tests/core/lab_fixture.h"
#include "tests/support/support.h"

using namespace varkel;
using namespace varkel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kKioslaverc =
    "[General]\nFoo=bar\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
    "NoProxyFor=corp.example\n";

// A uid with no account on this machine.
uid_t unusedUid() {
  for (uid_t u = 61234; u < 62000; u++) {
    if (::getpwuid(u) == nullptr && ::getgrgid(u) == nullptr) return u;
  }
  return 0;
}

class ElevatedProxy : public LabTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the client runs elevated for another account";
    for (const char* tool : {"/usr/bin/curl", "/usr/bin/gsettings", "/usr/bin/setpriv"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(makeUser());
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startBridge({}));
    ASSERT_NO_FATAL_FAILURE(configureClient());
    if (asUser({"list-keys", "org.gnome.system.proxy"}).find("mode") == std::string::npos) {
      GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
    }
    // What pkexec leaves: the asking user's uid. Root's own settings stay in root's folders.
    env["PKEXEC_UID"] = std::to_string(uid);
    env.erase("SUDO_UID");
    env["XDG_CURRENT_DESKTOP"] = "KDE";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.file("no-bus");
  }

  void makeUser() {
    // One namespace for the whole program; each test mounts its own files over the last one's.
    static bool privateMounts = false;
    if (!privateMounts) {
      if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
      ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
      privateMounts = true;
    } else {
      for (const char* m : {"/etc/passwd", "/etc/group", "/run/user"}) ::umount2(m, MNT_DETACH);
    }
    uid = unusedUid();
    ASSERT_NE(uid, 0u) << "no free uid";
    userHome = userDir.path() + "/home";
    std::filesystem::create_directories(userHome + "/.config");
    for (const auto& p : {userDir.path(), userHome, userHome + "/.config"}) ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ::chmod(userDir.path().c_str(), 0755);
    const std::string passwd = userDir.file("passwd"), group = userDir.file("group");
    std::ofstream(passwd) << read_file_text("/etc/passwd") << "varkeltest:x:" << uid << ":" << uid
                          << ":Varkel test:" << userHome << ":/usr/sbin/nologin\n";
    std::ofstream(group) << read_file_text("/etc/group") << "varkeltest:x:" << uid << ":\n";
    ASSERT_EQ(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    std::filesystem::create_directories("/run/user");
    ASSERT_EQ(::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    runtimeDir = "/run/user/" + std::to_string(uid);
    ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtimeDir.c_str(), uid, uid), 0);
  }

  // gsettings as the user in the user's own environment and nothing else.
  std::string asUser(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid),
                                  "--clear-groups",
                                  "/usr/bin/env",
                                  "-i",
                                  "HOME=" + userHome,
                                  "GSETTINGS_BACKEND=keyfile",
                                  "XDG_RUNTIME_DIR=" + runtimeDir,
                                  "/usr/bin/gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {});
  }
  // gsettings as the test runs the client: root's own settings.
  std::string asRoot(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
  }
  static std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& e) {
    Process p = Process::start(argv, e);
    p.wait();
    std::string out = p.output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string userKeyfile() const { return userHome + "/.config/glib-2.0/settings/keyfile"; }
  std::string userKioslaverc() const { return userHome + "/.config/kioslaverc"; }
  std::string rootKeyfile() const { return home.file("glib-2.0/settings/keyfile"); }
  std::string recordPath() const { return home.file("Varkel/system-proxy.json"); }

  void setProxies() {
    asUser({"set", "org.gnome.system.proxy", "mode", "manual"});
    asUser({"set", "org.gnome.system.proxy", "ignore-hosts", "['corp.example']"});
    asUser({"set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"});
    asUser({"set", "org.gnome.system.proxy.http", "port", "3128"});
    std::ofstream(userKioslaverc(), std::ios::binary) << kKioslaverc;
    ASSERT_EQ(::chown(userKioslaverc().c_str(), uid, uid), 0);
    asRoot({"set", "org.gnome.system.proxy", "mode", "auto"});
    asRoot({"set", "org.gnome.system.proxy", "autoconfig-url", "http://root.example/pac"});
    rootBefore = read_file_text(rootKeyfile());
    ASSERT_NE(rootBefore.find("root.example"), std::string::npos) << rootBefore;
  }

  void expectUsersOwn() {
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy", "ignore-hosts"}), "['corp.example']");
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.http", "host"}), "'proxy.corp.example'");
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.http", "port"}), "3128");
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.socks", "port"}), "0");
    EXPECT_EQ(read_file_text(userKioslaverc()), kKioslaverc);
  }
  void expectOurs() {
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.http", "port"}), std::to_string(httpPort));
    EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.socks", "port"}), std::to_string(socksPort));
    EXPECT_NE(read_file_text(userKioslaverc()).find("\nhttpProxy=http://127.0.0.1 " + std::to_string(httpPort) + "\n"),
              std::string::npos)
        << read_file_text(userKioslaverc());
  }
  // The user's files are written by the user, root's are as they were before the client ran.
  void expectOwnersAndRootUntouched() {
    for (const auto& p : {userKeyfile(), userKioslaverc()}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, uid) << p;
      EXPECT_EQ(st.st_gid, uid) << p;
    }
    EXPECT_EQ(read_file_text(rootKeyfile()), rootBefore);
    EXPECT_FALSE(std::filesystem::exists(home.file("kioslaverc")));
  }

  void connect() {
    ASSERT_EQ(post("/v1/select_node", "{}")["ok"], true);
    ASSERT_EQ(post("/v1/connect"), json::parse(R"({"ok":true})")) << client.output();
  }

  TempDir userDir;
  uid_t uid = 0;
  std::string userHome, runtimeDir, rootBefore;
};

TEST_F(ElevatedProxy, ConnectAndDisconnectWorkOnTheDesktopUsersSettings) {
  ASSERT_NO_FATAL_FAILURE(setProxies());
  // The state folder is the user's, as a configuration in the user's home is.
  const std::string stateDir = home.file("Varkel");
  ASSERT_EQ(::chown(stateDir.c_str(), uid, uid), 0);
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurs();
  expectOwnersAndRootUntouched();
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0) << client.output();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, uid);

  EXPECT_EQ(post("/v1/disconnect")["ok"], true);
  expectUsersOwn();
  expectOwnersAndRootUntouched();
  EXPECT_FALSE(std::filesystem::exists(recordPath()));

  // Quit while connected puts the user's values back too.
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurs();
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  expectUsersOwn();
  expectOwnersAndRootUntouched();
}

TEST_F(ElevatedProxy, AKilledElevatedClientsSettingIsRemovedByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(setProxies());
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(client.stop(SIGKILL), 128 + SIGKILL);
  expectOurs();

  ASSERT_NO_FATAL_FAILURE(launchClient());
  EXPECT_TRUE(wait_until([&] {
    return client.output().find(
               "system proxy: removed a stale setting from an earlier run; the previous settings are back") !=
           std::string::npos;
  })) << client.output();
  expectUsersOwn();
  expectOwnersAndRootUntouched();
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

// The desktop user's session bus, its service manager (the one place that still knows the
// desktop's name once pkexec has cleared it), and a count of KIO's reload signal.
class UserSessionBus {
 public:
  UserSessionBus(const std::string& dir, uid_t uid, const std::string& desktop) {
    const std::string socket = dir + "/bus";
    const std::string conf = dir + "/../bus.conf";
    // Root (this test) may connect to the user's bus as well, to play the service manager.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    ::chmod(conf.c_str(), 0644);
    daemon_ =
        Process::start({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                        "--clear-groups", "/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"});
    if (!wait_until([&] { return std::filesystem::exists(socket); })) {
      error_ = "dbus-daemon did not start: " + daemon_.output();
      return;
    }
    env_ = "XDG_CURRENT_DESKTOP=" + desktop;
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ = g_dbus_connection_new_for_address_sync(("unix:path=" + socket).c_str(), flags, nullptr, nullptr, &err);
    if (conn_ != nullptr) serve(&err);
    g_main_context_pop_thread_default(ctx_);
    if (err != nullptr) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~UserSessionBus() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
      g_main_context_wakeup(ctx_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    if (conn_ != nullptr) {
      if (signal_ != 0) g_dbus_connection_signal_unsubscribe(conn_, signal_);
      if (object_ != 0) g_dbus_connection_unregister_object(conn_, object_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (nodeInfo_ != nullptr) g_dbus_node_info_unref(nodeInfo_);
    if (ctx_ != nullptr) g_main_context_unref(ctx_);
    daemon_.stop();
  }
  const std::string& error() const { return error_; }
  int reloads() const { return reloads_.load(); }

 private:
  void serve(GError** err) {
    static const char* kXml =
        "<node><interface name='org.freedesktop.systemd1.Manager'>"
        "<property name='Environment' type='as' access='read'/></interface></node>";
    nodeInfo_ = g_dbus_node_info_new_for_xml(kXml, err);
    if (nodeInfo_ == nullptr) return;
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer self) -> GVariant* {
          const char* vars[] = {"LANG=C.UTF-8", static_cast<UserSessionBus*>(self)->env_.c_str(), nullptr};
          return g_variant_new_strv(vars, -1);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/systemd1", nodeInfo_->interfaces[0], &vtable,
                                                this, nullptr, err);
    if (object_ == 0) return;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.systemd1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err);
    if (r == nullptr) return;
    g_variant_unref(r);
    signal_ = g_dbus_connection_signal_subscribe(
        conn_, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<UserSessionBus*>(self)->reloads_++;
        },
        this, nullptr);
  }

  Process daemon_;
  std::string error_, env_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* nodeInfo_ = nullptr;
  guint object_ = 0, signal_ = 0;
  std::atomic<int> reloads_{0};
  std::thread thread_;
};

TEST_F(ElevatedProxy, APlasmaSessionNamedOnlyByTheUsersManagerGetsKioSettingsAndTheReloadSignal) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "/usr/bin/dbus-daemon is not installed";
  // As after pkexec: the client's own environment does not say which desktop runs.
  env["XDG_CURRENT_DESKTOP"] = "";
  UserSessionBus bus(runtimeDir, uid, "KDE");
  ASSERT_EQ(bus.error(), "");
  ASSERT_NO_FATAL_FAILURE(setProxies());
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectOurs();
  expectOwnersAndRootUntouched();
  EXPECT_TRUE(wait_until([&] { return bus.reloads() >= 1; })) << client.output();
  const int afterConnect = bus.reloads();

  EXPECT_EQ(post("/v1/disconnect")["ok"], true);
  expectUsersOwn();
  EXPECT_TRUE(wait_until([&] { return bus.reloads() > afterConnect; })) << client.output();
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
}

TEST_F(ElevatedProxy, AnotherDesktopNamedByTheUsersManagerKeepsItsKioslavercUntouched) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "/usr/bin/dbus-daemon is not installed";
  env["XDG_CURRENT_DESKTOP"] = "";
  UserSessionBus bus(runtimeDir, uid, "GNOME");
  ASSERT_EQ(bus.error(), "");
  ASSERT_NO_FATAL_FAILURE(setProxies());
  ASSERT_NO_FATAL_FAILURE(launchClient());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(asUser({"get", "org.gnome.system.proxy.http", "port"}), std::to_string(httpPort));
  EXPECT_EQ(read_file_text(userKioslaverc()), kKioslaverc);
  EXPECT_EQ(post("/v1/quit")["ok"], true);
  EXPECT_EQ(client.wait(10s), 0) << client.output();
  expectUsersOwn();
  EXPECT_EQ(bus.reloads(), 0);
}

}  // namespace
