#include "tools/lab/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <malloc.h>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/base/bytes.h"
#include "lib/base/gofmt.h"
#include "lib/base/log.h"
#include "lib/base/tcp.h"
#include "lib/base/text.h"
#include "lib/mux/mux.h"
#include "lib/obfs/obfs.h"
#include "lib/protocol/protocol.h"
#include "tools/lab/lab.h"

namespace varkel::lab {

namespace {

using asio::ip::tcp;

constexpr const char* kUsage =
    "usage: varkel-lab bridge [options]\n"
    "  --listen HOST:PORT        address of the obfuscated listener (default 127.0.0.1:2079)\n"
    "  --key-file FILE           the broker's token key file (created when missing)\n"
    "  --broker-key HEX          or the broker's public token key, 64 hex digits\n"
    "  --exit-host NAME          refuse routes that name another exit (default: any)\n"
    "  --resolve NAME=ADDR       dial ADDR (IP or IP:PORT) for NAME; repeatable\n"
    "Targets are reachable only when they are loopback addresses or --resolve names.\n";

// A target line is a host:port; anything longer than this is not one.
constexpr std::size_t kMaxTargetLine = 1024;
constexpr std::size_t kRelayBuffer = 128 * 1024;

struct ExitConfig {
  TokenVerifier verifier;
  BridgeOptions opts;
};

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// An address the operator gave with --resolve: an IP literal (the target's port is kept) or
// IP:PORT.
struct Mapped {
  std::string ip;
  std::optional<uint16_t> port;
};

std::optional<Mapped> parse_mapped(const std::string& addr) {
  boost::system::error_code ec;
  asio::ip::make_address(strip_brackets(addr), ec);
  if (!ec) return Mapped{strip_brackets(addr), std::nullopt};
  auto hp = protocol::SplitHostPort(addr);
  if (!hp.ok) return std::nullopt;
  std::string ip = strip_brackets(hp.host);
  asio::ip::make_address(ip, ec);
  auto port = parse_port(hp.port);
  if (ec || !port) return std::nullopt;
  return Mapped{ip, port};
}

// ---- the exit -------------------------------------------------------------------------------

// Reads up to and including the first line feed. Bytes that follow it in the same read are kept
// in rest: they are the start of the client's data.
Task<Result<std::string>> read_target_line(Conn& st, Bytes& rest) {
  std::string line;
  uint8_t buf[512];
  for (;;) {
    IoResult r = co_await st.read(buf);
    if (!r.ok()) co_return r.err.eof() ? Error("stream ended before the target line") : r.err;
    auto* nl = static_cast<uint8_t*>(std::memchr(buf, '\n', r.n));
    std::size_t take = nl ? static_cast<std::size_t>(nl - buf) : r.n;
    line.append(reinterpret_cast<const char*>(buf), take);
    if (line.size() > kMaxTargetLine) co_return Error("target line too long");
    if (nl) {
      rest.assign(nl + 1, buf + r.n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
  }
}

// Where the exit may go for a target: a --resolve name, "localhost", or a loopback literal.
Result<std::pair<std::string, uint16_t>> destination(const ExitConfig& cfg, const std::string& target) {
  auto hp = protocol::SplitHostPort(target);
  auto port = hp.ok ? parse_port(hp.port) : std::nullopt;
  if (!port) return Error("bad target " + goQuote(target));
  std::string host = strip_brackets(hp.host);
  if (auto it = cfg.opts.resolve.find(text::asciiLower(host)); it != cfg.opts.resolve.end()) {
    auto m = parse_mapped(it->second);
    return std::make_pair(m->ip, m->port.value_or(*port));
  }
  if (text::asciiLower(host) == "localhost") return std::make_pair(std::string("127.0.0.1"), *port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_loopback()) return std::make_pair(host, *port);
  return Error("target " + goQuote(target) + " is neither loopback nor a --resolve name");
}

// Copies from → to until end of stream, then passes the half-close on. Any failure closes both
// connections, which also ends the copy in the other direction.
Task<void> pipe(ConnPtr from, ConnPtr to) {
  Bytes buf(kRelayBuffer);
  for (;;) {
    IoResult r = co_await from->read(buf);
    if (!r.ok()) {
      if (r.err.eof()) {
        if (!(co_await to->closeWrite())) co_return;
      }
      break;
    }
    IoResult w = co_await to->write(ByteSpan(buf.data(), r.n));
    if (!w.ok()) break;
  }
  co_await from->close();
  co_await to->close();
}

Task<void> relay(ConnPtr a, ConnPtr b) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, pipe(a, b), asio::deferred),
                                                   asio::co_spawn(ex, pipe(b, a), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_await a->close();
  co_await b->close();
}

// A stream that gets no status byte: the client's exit handshake fails on it.
Task<void> refuse(const mux::StreamPtr& st, const std::string& peer, const std::string& why) {
  logf("bridge: refused stream {} from {}: {}", st->id(), peer, why);
  co_await st->close();
}

Task<void> serve_exit(mux::StreamPtr st, std::shared_ptr<const ExitConfig> cfg, std::string peer) {
  auto route = admit_route(cfg->verifier, st->target(), unix_now());
  if (!route.ok()) {
    co_await refuse(st, peer, route.error().text());
    co_return;
  }
  if (!cfg->opts.exit_host.empty() && route->hostname != cfg->opts.exit_host) {
    co_await refuse(st, peer, "exit: route is for exit " + goQuote(route->hostname));
    co_return;
  }

  st->setReadDeadline(Clock::now() + cfg->opts.target_line_timeout);
  Bytes early;
  auto target = co_await read_target_line(*st, early);
  st->setReadDeadline(kNoDeadline);
  if (!target.ok()) {
    co_await refuse(st, peer, "reading target: " + target.error().text());
    co_return;
  }

  Result<std::shared_ptr<TcpConn>> up = Error();
  auto dest = destination(*cfg, *target);
  if (dest.ok()) {
    DialOptions dopts;
    dopts.timeout = cfg->opts.dial_timeout;
    up = co_await dialTCP(dest->first, dest->second, dopts);
  }
  if (!dest.ok() || !up.ok()) {
    logf("bridge: refused stream {} from {}: {}", st->id(), peer,
         dest.ok() ? "dial " + goQuote(*target) + ": " + up.error().text() : dest.error().text());
    uint8_t status = 1;
    co_await st->write(ByteSpan(&status, 1));
    co_await st->close();
    co_return;
  }
  ConnPtr target_conn = *up;
  uint8_t status = 0;
  if (!(co_await st->write(ByteSpan(&status, 1))).ok() ||
      (!early.empty() && !(co_await target_conn->write(early)).ok())) {
    co_await target_conn->close();
    co_await st->close();
    co_return;
  }
  co_await relay(st, target_conn);
}

// ---- the bridge -----------------------------------------------------------------------------

Task<void> serve_bridge_conn(tcp::socket socket, std::shared_ptr<const ExitConfig> cfg) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto raw = std::make_shared<TcpConn>(std::move(socket));
  std::string peer = raw->remoteAddr();
  auto conn = co_await obfs::acceptBridge(raw, cfg->opts.handshake_timeout, obfs::Options());
  if (!conn.ok()) {
    logf("bridge: handshake with {}: {}", peer, conn.error().text());
    co_return;
  }
  auto sess = mux::newSession(*conn, [cfg, peer](mux::StreamPtr st) { return serve_exit(std::move(st), cfg, peer); });
  logf("bridge: session from {}", peer);
  co_await sess->done();
  logf("bridge: session from {} ended", peer);
}

Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const ExitConfig> cfg) {
  auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      logf("bridge: accept: {}", errorFrom(ec).text());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, serve_bridge_conn(std::move(socket), cfg), asio::detached);
  }
}

Result<tcp::endpoint> listen_endpoint(const std::string& text) {
  auto hp = protocol::SplitHostPort(text);
  if (!hp.ok) return Error("--listen: want HOST:PORT, got " + goQuote(text));
  std::string host = strip_brackets(hp.host);
  if (host == "localhost") host = "127.0.0.1";
  unsigned port = 0;
  auto [ptr, pec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (pec != std::errc() || ptr != hp.port.data() + hp.port.size() || port > 65535) {
    return Error("--listen: bad port " + goQuote(hp.port));
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error("--listen: want an IP address, got " + goQuote(hp.host));
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

}  // namespace

Error parse_bridge_args(int argc, char** argv, BridgeOptions& opts, bool& help) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return {};
    }
    std::string name = arg, value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (name != "--listen" && name != "--key-file" && name != "--broker-key" && name != "--exit-host" &&
          name != "--resolve") {
        return Error("unknown option " + goQuote(arg));
      }
      if (i + 1 >= argc) return Error(name + ": missing value");
      value = argv[++i];
    }
    if (name == "--listen") {
      opts.listen = value;
    } else if (name == "--key-file") {
      opts.key_file = value;
    } else if (name == "--broker-key") {
      opts.broker_key = value;
    } else if (name == "--exit-host") {
      opts.exit_host = value;
    } else if (name == "--resolve") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return Error("--resolve: want NAME=ADDR, got " + goQuote(value));
      std::string addr = value.substr(eq + 1);
      if (!parse_mapped(addr)) return Error("--resolve: want an IP or IP:PORT, got " + goQuote(addr));
      opts.resolve[text::asciiLower(value.substr(0, eq))] = addr;
    } else {
      return Error("unknown option " + goQuote(name));
    }
  }
  if (opts.key_file.empty() == opts.broker_key.empty()) {
    return Error("want exactly one of --key-file and --broker-key (the exit checks token signatures)");
  }
  return {};
}

}  // namespace varkel::lab

int run_bridge(int argc, char** argv) {
  using namespace varkel;
  using namespace varkel::lab;
  BridgeOptions opts;
  bool help = false;
  if (Error err = parse_bridge_args(argc, argv, opts, help)) {
    std::fprintf(stderr, "varkel-lab bridge: %s\n%s", err.text().c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto endpoint = listen_endpoint(opts.listen);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "varkel-lab bridge: %s\n", endpoint.error().text().c_str());
    return 2;
  }
  Result<TokenVerifier> verifier = Error();
  if (!opts.key_file.empty()) {
    auto signer = TokenSigner::load_or_create(opts.key_file);
    verifier =
        signer.ok() ? TokenVerifier::from_public_hex(signer->public_key_hex()) : Result<TokenVerifier>(signer.error());
  } else {
    verifier = TokenVerifier::from_public_hex(opts.broker_key);
  }
  if (!verifier.ok()) {
    logf("bridge: {}", verifier.error().text());
    return 1;
  }
  auto cfg = std::make_shared<ExitConfig>(ExitConfig{*verifier, opts});
  // Every multiplexer frame is a short-lived block of up to 32 KiB; without this, glibc gives the
  // top of the heap back after each burst and faults it in again on the next.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      logf("bridge: listen on {}: {}", opts.listen, errorFrom(ec).text());
      return 1;
    }
    logf("bridge: listening on {} (exit {}, {} resolve name(s))", endpointText(acceptor.local_endpoint()),
         opts.exit_host.empty() ? "any" : goQuote(opts.exit_host), opts.resolve.size());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code& err, int sig) {
      if (err) return;
      logf("bridge: signal {}, shutting down", sig);
      io.stop();
    });
    asio::co_spawn(io, accept_loop(std::move(acceptor), cfg), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    logf("bridge: {}", e.what());
    return 1;
  }
  logf("bridge: stopped");
  return 0;
}
