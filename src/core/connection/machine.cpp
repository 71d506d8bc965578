// Connection control's state machine: one coroutine on the net loop takes the commands in the
// order they were sent and carries each out before the next, so connect, disconnect, the mode
// switch and quit never overlap and the state has a single writer.

#include <deque>
#include <exception>

#include "core/connection/connection.h"
#include "core/connection/system_proxy.h"
#include "core/dns/resolver.h"
#include "lib/base/log.h"
#include "lib/base/settings.h"
#include "lib/base/tcp.h"

namespace varkel::connection {

namespace {

struct ConnCommand {
  enum class Kind {
    kConnect,
    // A connect's second half: the system proxy and global mode, once the commands that came in
    // during the first half's wait have been carried out.
    kFinishConnect,
    kDisconnect,
    kSetMode,
    kQuit,
  };
  explicit ConnCommand(Kind k) : kind(k) {}

  Kind kind;
  config::Config mode;    // kSetMode: the stored change
  bool cutConns = false;  // kSetMode: routing changed, so proxied connections are closed
  QuitFrom quitFrom = QuitFrom::kRequest;
  // The answer, valid once done has fired: "" or the message for the page.
  std::string msg;
  Signal done;
};

using CommandPtr = std::shared_ptr<ConnCommand>;

}  // namespace

class ConnMachine : public std::enable_shared_from_this<ConnMachine> {
 public:
  // The state and what only the machine's coroutine touches (on the net loop).
  ConnState state;
  // The change whose mode the system proxy and global mode were last set for.
  uint64_t modeSeq = 0;
  SignalPtr connCancel;  // stops the broker connect loop of the current connection

  // Queues cmd behind every command sent before it; the first command starts the coroutine.
  void send(const std::shared_ptr<ConnectionContext>& cx, CommandPtr cmd) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(cmd));
      if (wake_) wake_->fire();
      start = !started_;
      started_ = true;
    }
    if (start) cx->scope->spawn(cx->rt.net().get_executor(), run(shared_from_this(), cx));
  }

  // The context is gone: the coroutine ends once it is idle.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (wake_) wake_->fire();
  }

 private:
  // The next command, or nullptr once closed with nothing left to do.
  Task<CommandPtr> next() {
    for (;;) {
      SignalPtr wake;
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          CommandPtr cmd = std::move(queue_.front());
          queue_.pop_front();
          co_return cmd;
        }
        if (closed_) co_return nullptr;
        wake = wake_ = std::make_shared<Signal>();
      }
      co_await wake->wait();
    }
  }

  void requeue(CommandPtr cmd) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(cmd));
  }

  // The machine keeps only a weak reference, so the context (and with it the machine) can go.
  static Task<void> run(std::shared_ptr<ConnMachine> self, std::weak_ptr<ConnectionContext> weak);
  static Task<void> carryOut(ConnMachine& m, std::shared_ptr<ConnectionContext> cx, CommandPtr cmd);
  static Task<void> connect(ConnMachine& m, std::shared_ptr<ConnectionContext> cx, CommandPtr cmd);
  static Task<void> finishConnect(ConnMachine& m, std::shared_ptr<ConnectionContext> cx);
  static Task<void> disconnect(ConnMachine& m, std::shared_ptr<ConnectionContext> cx);
  static Task<void> setMode(ConnMachine& m, std::shared_ptr<ConnectionContext> cx, const ConnCommand& cmd);

  std::mutex mu_;
  std::deque<CommandPtr> queue_;
  SignalPtr wake_;
  bool started_ = false;
  bool closed_ = false;
};

const char* phaseName(ConnPhase p) {
  switch (p) {
    case ConnPhase::kDisconnected: return "disconnected";
    case ConnPhase::kConnecting: return "connecting";
    case ConnPhase::kConnected: return "connected";
    case ConnPhase::kDisconnecting: return "disconnecting";
  }
  return "?";
}

ConnectionContext::ConnectionContext(Runtime& rt_, std::shared_ptr<config::ConfigStore> config_)
    : rt(rt_),
      config(std::move(config_)),
      killSwitch(std::make_shared<KillSwitchControl>(rt_.blocking(), config)),
      machine(std::make_shared<ConnMachine>()) {}

ConnectionContext::~ConnectionContext() { machine->close(); }

ConnState connectionState(const ConnectionContext& cx) { return cx.machine->state; }

// The user's own settings are recorded in the state directory before ours replace them, and
// clearing puts them back.
Task<Error> setProxyAsync(std::shared_ptr<ConnectionContext> cx) {
  config::Config cfg = cx->config->currentConfig();
  const config::Config* c = &cfg;
  const std::string* dir = &cx->config->stateDir;
  auto job = [c, dir] { return pointSystemProxy(*dir, c->SocksAddr, c->HTTPAddr); };
  co_return co_await runBlocking(cx->rt.blocking(), std::move(job));
}

Task<void> clearProxyAsync(std::shared_ptr<ConnectionContext> cx) {
  config::Config cfg = cx->config->currentConfig();
  const config::Config* c = &cfg;
  const std::string* dir = &cx->config->stateDir;
  auto job = [c, dir]() -> Error {
    auto r = restoreUserProxy(*dir, c->SocksAddr, c->HTTPAddr);
    return r.ok() ? Error() : r.error();
  };
  Error err = co_await runBlocking(cx->rt.blocking(), std::move(job));
  if (err) logf("clear system proxy: {}", err.text());
}

namespace {

// The broker connect loop owns its exchanger while it runs.
Task<void> runConnectLoop(std::shared_ptr<tunnel::Exchanger> ex, SignalPtr stop) {
  co_await ex->connectLoop(std::move(stop));
}

Task<void> establishOnce(std::shared_ptr<ConnectionContext> cx, SignalPtr done) {
  Error err = co_await cx->ex->establish();
  if (err) logf("establish: {}", err.text());
  done->fire();
}

// Sends cmd and waits for the machine to have carried it out.
Task<std::string> submit(std::shared_ptr<ConnectionContext> cx, CommandPtr cmd) {
  cx->machine->send(cx, cmd);
  co_await cmd->done.wait();
  co_return cmd->msg;
}

}  // namespace

Task<void> ConnMachine::run(std::shared_ptr<ConnMachine> self, std::weak_ptr<ConnectionContext> weak) {
  // Before the first command the service alone has acted: it switches global mode on at start
  // when the running configuration asks for it.
  if (auto cx = weak.lock()) self->state.globalMode = cx->config->currentConfig().Mode == "tun";
  for (;;) {
    CommandPtr cmd = co_await self->next();
    if (!cmd) co_return;
    auto cx = weak.lock();
    if (!cx) {
      cmd->done.fire();
      continue;
    }
    bool failed = false;
    try {
      co_await carryOut(*self, std::move(cx), cmd);
    } catch (const std::exception& e) {
      logf("connection control: {}", e.what());
      failed = true;
    }
    // A command that threw is still answered: nobody may wait on it for ever.
    if (failed) cmd->done.fire();
  }
}

Task<void> ConnMachine::carryOut(ConnMachine& m, std::shared_ptr<ConnectionContext> cx, CommandPtr cmd) {
  switch (cmd->kind) {
    case ConnCommand::Kind::kConnect:
      // Answered by its second half, or here when the connect failed.
      co_await connect(m, cx, cmd);
      co_return;
    case ConnCommand::Kind::kFinishConnect: co_await finishConnect(m, cx); break;
    case ConnCommand::Kind::kDisconnect: co_await disconnect(m, cx); break;
    case ConnCommand::Kind::kSetMode: co_await setMode(m, cx, *cmd); break;
    case ConnCommand::Kind::kQuit:
      co_await disconnect(m, cx);
      (void)co_await cx->killSwitch->quit();
      if (cmd->quitFrom == QuitFrom::kSignal && cx->closeServer) cx->closeServer();
      break;
  }
  cmd->done.fire();
}

Task<void> ConnMachine::connect(ConnMachine& m, std::shared_ptr<ConnectionContext> cx, CommandPtr cmd) {
  if (!m.state.running()) {
    std::string msg = co_await recheckSelectedNode(cx);
    if (!msg.empty()) {
      cmd->msg = std::move(msg);
      cmd->done.fire();
      co_return;
    }
    m.state.phase = ConnPhase::kConnecting;
    if (cx->ex->isDirect()) {
      std::string target = joinHostPort(settings::ipEchoHost(), 80);
      auto c = co_await cx->ex->dialDirect(target);
      if (!c.ok()) {
        m.state.phase = ConnPhase::kDisconnected;
        cx->ex->setConnected(false);
        cmd->msg = "节点连接失败: " + c.error().text();
        cmd->done.fire();
        co_return;
      }
      co_await (*c)->close();
      cx->ex->setConnected(true);
    } else {
      m.connCancel = std::make_shared<Signal>();
      cx->scope->spawn(cx->rt.net().get_executor(), runConnectLoop(cx->ex, m.connCancel));
    }
  } else {
    m.state.phase = ConnPhase::kConnecting;
  }
  if (!cx->ex->isDirect()) {
    auto done = std::make_shared<Signal>();
    cx->scope->spawn(cx->rt.net().get_executor(), establishOnce(cx, done));
    co_await done->waitFor(cx->establishWait);
  }
  if (cx->nodeChanged) cx->nodeChanged();
  // Commands that came in meanwhile go first: a disconnect among them ends this connect, and
  // the second half then leaves the system proxy and global mode alone.
  cmd->kind = ConnCommand::Kind::kFinishConnect;
  m.requeue(std::move(cmd));
}

Task<void> ConnMachine::finishConnect(ConnMachine& m, std::shared_ptr<ConnectionContext> cx) {
  if (!m.state.running()) co_return;
  Error err = co_await setProxyAsync(cx);
  if (err) logf("set system proxy: {}", err.text());
  if (cx->config->currentConfig().Mode == "tun") {
    co_await startTun(cx->globalMode);
    m.state.globalMode = true;
  }
  m.state.phase = ConnPhase::kConnected;
}

Task<void> ConnMachine::disconnect(ConnMachine& m, std::shared_ptr<ConnectionContext> cx) {
  // Also after a switch to a direct node while the broker path ran: that connect loop is still
  // waiting on its session and would mark the tunnel up again once the session ends.
  if (m.state.running() && m.connCancel) m.connCancel->fire();
  m.state.phase = ConnPhase::kDisconnecting;
  cx->ex->dropSession();
  co_await clearProxyAsync(cx);
  co_await stopTun(cx->globalMode);
  m.state.globalMode = false;
  m.state.phase = ConnPhase::kDisconnected;
  if (cx->nodeChanged) cx->nodeChanged();
}

Task<void> ConnMachine::setMode(ConnMachine& m, std::shared_ptr<ConnectionContext> cx, const ConnCommand& cmd) {
  // The saves end in any order: a change older than the one the proxy and global mode were last
  // set for must not switch them back.
  const config::Config& next = cmd.mode;
  if (next.seq >= m.modeSeq) {
    m.modeSeq = next.seq;
    const bool running = m.state.running();
    if (next.Mode == "tun") {
      // A new upstream needs a new resolver, which comes with a new runner. Compared with the
      // runner's own: the change that set the upstream may be one skipped here.
      if (cx->globalMode->tun && cx->globalMode->tun->dnsUpstream() != dns::normalizeUpstream(next.DnsUpstream))
        co_await stopTun(cx->globalMode);
      co_await startTun(cx->globalMode);
      m.state.globalMode = true;
      if (running) co_await clearProxyAsync(cx);
    } else {
      co_await deactivateTun(cx->globalMode);
      m.state.globalMode = false;
      if (running) {
        Error err = co_await setProxyAsync(cx);
        if (err) logf("set system proxy: {}", err.text());
      }
    }
  }
  if (cmd.cutConns) {
    co_await cx->router->closeActiveConns();
    co_await closeTunUdpFlows(cx->globalMode);
  }
}

Task<std::string> connectNode(std::shared_ptr<ConnectionContext> cx) {
  return submit(std::move(cx), std::make_shared<ConnCommand>(ConnCommand::Kind::kConnect));
}

Task<void> disconnectNow(std::shared_ptr<ConnectionContext> cx) {
  (void)co_await submit(std::move(cx), std::make_shared<ConnCommand>(ConnCommand::Kind::kDisconnect));
}

Task<void> switchMode(std::shared_ptr<ConnectionContext> cx, config::Config next, bool cutConns) {
  auto cmd = std::make_shared<ConnCommand>(ConnCommand::Kind::kSetMode);
  cmd->mode = std::move(next);
  cmd->cutConns = cutConns;
  (void)co_await submit(std::move(cx), std::move(cmd));
}

Task<void> quitConnection(std::shared_ptr<ConnectionContext> cx, QuitFrom from) {
  auto cmd = std::make_shared<ConnCommand>(ConnCommand::Kind::kQuit);
  cmd->quitFrom = from;
  (void)co_await submit(std::move(cx), std::move(cmd));
}

}  // namespace varkel::connection
