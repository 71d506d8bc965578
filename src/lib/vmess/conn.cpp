// A live VMess connection and the dial that makes it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/base/gofmt.h"
#include "lib/base/readiness.h"
#include "lib/base/tcp.h"
#include "lib/vmess/codec.h"
#include "lib/vmess/session.h"
#include "lib/vmess/vmess.h"

namespace varkel::vmess {

using namespace detail;

namespace {

// Payload sealed per TCP write: up to sixteen chunks (one pooled block) go out in one system call.
constexpr std::size_t kWriteBatch = 16 * kMaxChunkPayload;
static_assert(kBlockSize >= kWriteBatch / kMaxChunkPayload * kMaxChunkWire);

class VmessConn final : public Conn, public ReadinessWaiter {
 public:
  VmessConn(std::shared_ptr<TcpConn> tcp, const SessionKeys& keys)
      : tcp_(std::move(tcp)), sealer_(keys.sec, keys.reqKey, keys.reqIV), decoder_(Decoder::forResponse(keys)) {}

  void headerSent() { hdrSent_ = true; }

  // The response header is decoded by the first read; chunks are opened straight into buf
  // whenever they fit. A read returns as much as is ready without waiting (so a stream of small
  // chunks is handed on in large pieces), and waits only when nothing is. While it waits it holds
  // no input buffer.
  Task<IoResult> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return IoResult{};
    std::size_t n = 0;
    for (;;) {
      auto out = decoder_.decode(buf.subspan(n));
      n += out.n;
      if (out.err) {
        // The stream's error is sticky: bytes opened before it go first.
        if (n > 0) co_return doneReading(n);
        decoder_.release();
        co_return IoResult{0, out.err};
      }
      if (n > 0 && (n == buf.size() || !decoder_.needsInput())) co_return doneReading(n);
      if (ended_) {
        if (n > 0) co_return doneReading(n);
        // Only the server's final chunk ends the stream normally: a transport that ends without
        // it was cut (the node died or dropped the target), even at a chunk boundary.
        Error e = ended_.eof() ? Error(kUnexpectedEOF) : ended_;
        decoder_.release();
        co_return IoResult{0, e};
      }
      auto& sock = tcp_->socket();
      if (!sock.is_open()) co_return IoResult{n, n > 0 ? Error() : Error(kClosedConn)};
      if (rdDeadline_ != kNoDeadline) {
        // Rare (handshakes, probes): the socket's own read keeps the deadline's exact meaning,
        // at the price of holding the buffer while it waits.
        if (n > 0) co_return doneReading(n);
        IoResult r = co_await tcp_->read(decoder_.space());
        if (!r.ok()) {
          if (r.err.kind() == ErrKind::kTimeout) {
            decoder_.release();
            co_return IoResult{0, r.err};
          }
          ended_ = r.err;
          continue;
        }
        decoder_.commit(r.n);
        continue;
      }
      if (fillNow(sock) || ended_) continue;
      if (n > 0) co_return doneReading(n);
      co_await waitSocket(sock);
    }
  }

  // Holds the input buffer only while bytes arrive; a relay takes its copy buffer after this.
  Task<void> waitReadable() override {
    for (;;) {
      if (!decoder_.needsInput() || ended_) co_return;
      auto& sock = tcp_->socket();
      if (!sock.is_open() || rdDeadline_ != kNoDeadline) co_return;  // the read reports or waits
      if (fillNow(sock) || ended_) continue;
      co_await waitSocket(sock);
    }
  }

  // Cuts buf into chunks of at most 8192 bytes; a batch of chunks is sealed into a pooled block
  // and written at once. Returns the payload bytes whose chunks were fully written.
  Task<IoResult> write(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return IoResult{};  // an empty chunk would end the stream
    writing_ = true;
    PooledBlock wbuf;
    wbuf.acquire();
    std::size_t done = 0;
    while (done < buf.size()) {
      std::size_t batch = std::min(buf.size() - done, kWriteBatch);
      std::size_t w = 0;
      for (std::size_t off = 0; off < batch; off += kMaxChunkPayload) {
        std::size_t k = std::min(kMaxChunkPayload, batch - off);
        std::size_t n = sealer_.seal(buf.subspan(done + off, k), wbuf.data() + w);
        if (n == 0) {
          writing_ = false;
          co_return IoResult{done, Error("vmess: seal chunk failed")};
        }
        w += n;
      }
      IoResult r = co_await tcp_->write(std::span<const uint8_t>(wbuf.data(), w));
      if (!r.ok()) {
        // Count the chunks that reached the socket whole.
        std::size_t wire = 0;
        for (std::size_t off = 0; off < batch; off += kMaxChunkPayload) {
          std::size_t k = std::min(kMaxChunkPayload, batch - off);
          wire += 2 + k + sealer_.overhead();
          if (wire > r.n) break;
          done += k;
        }
        writing_ = false;
        co_return IoResult{done, r.err};
      }
      done += batch;
    }
    writing_ = false;
    co_return IoResult{done, Error()};
  }

  // Sends the final empty chunk once, then closes the TCP connection. The final chunk is only
  // attempted when it cannot interleave with a write in progress and can leave without waiting:
  // a peer that stopped reading must not keep close from finishing.
  Task<Error> close() override {
    if (!terminated_ && hdrSent_) {
      terminated_ = true;
      if (!writing_) {
        uint8_t fin[2 + kTagSize];
        std::size_t n = sealer_.seal({}, fin);
        auto& sock = tcp_->socket();
        boost::system::error_code ec;
        if (n > 0 && sock.is_open()) {
          sock.non_blocking(true, ec);
          if (!ec) sock.write_some(asio::buffer(fin, n), ec);
        }
      }
    }
    co_return co_await tcp_->close();
  }

  // The final empty chunk ends our direction only; the server's answer keeps coming until its
  // own final chunk. Called by the connection's writer, so it cannot interleave with a write.
  bool canCloseWrite() const override { return hdrSent_; }
  Task<Error> closeWrite() override {
    if (terminated_ || !hdrSent_) co_return Error();
    terminated_ = true;
    uint8_t fin[2 + kTagSize];
    std::size_t n = sealer_.seal({}, fin);
    if (n == 0) co_return Error("vmess: seal chunk failed");
    IoResult r = co_await tcp_->write(std::span<const uint8_t>(fin, n));
    co_return r.err;
  }

  // A reset, and no final chunk: the server must not take a cut connection for a finished one.
  Task<Error> abort() override {
    terminated_ = true;
    co_return co_await tcp_->abort();
  }

  // A new read deadline wakes a read waiting without one, so that it waits again under it.
  void setReadDeadline(Deadline t) override {
    rdDeadline_ = t;
    tcp_->setReadDeadline(t);
    if (waiting_ && t != kNoDeadline) waitCancel_.emit(asio::cancellation_type::terminal);
  }
  void setWriteDeadline(Deadline t) override { tcp_->setWriteDeadline(t); }
  std::string localAddr() const override { return tcp_->localAddr(); }
  std::string remoteAddr() const override { return tcp_->remoteAddr(); }
  asio::any_io_executor executor() const override { return tcp_->executor(); }

 private:
  // Waits for the socket to become readable with no input buffer held (unless a partial unit
  // is buffered). Woken early by a new read deadline or by close, which the caller then sees.
  // Takes what the socket holds into the decoder without waiting; true when bytes came. The end
  // of the stream or an error is kept in ended_ for the reader.
  bool fillNow(asio::ip::tcp::socket& sock) {
    IoResult r = readNow(sock, decoder_.space());
    if (r.n > 0) {
      decoder_.commit(r.n);
      return true;
    }
    if (r.err) ended_ = r.err;
    return false;
  }

  Task<void> waitSocket(asio::ip::tcp::socket& sock) {
    decoder_.release();
    waiting_ = true;
    auto [ec] =
        co_await sock.async_wait(asio::ip::tcp::socket::wait_read,
                                 asio::bind_cancellation_slot(waitCancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    waiting_ = false;
    // A socket closed under the wait reports the close below; Windows ends such a wait with an
    // error of its own rather than operation_aborted.
    if (ec && ec != asio::error::operation_aborted && sock.is_open()) ended_ = errorFrom(ec);
  }

  IoResult doneReading(std::size_t n) {
    decoder_.release();
    return IoResult{n, Error()};
  }

  std::shared_ptr<TcpConn> tcp_;
  ChunkSealer sealer_;
  Decoder decoder_;
  Deadline rdDeadline_ = kNoDeadline;
  asio::cancellation_signal waitCancel_;
  Error ended_;  // how the transport ended (end of stream or an error), once it has
  bool waiting_ = false;
  bool hdrSent_ = false;
  bool terminated_ = false;
  bool writing_ = false;
};

// Keep-alive probes every 30 seconds, as the protocol's reference dialer sets them.
void setKeepalivePeriod(asio::ip::tcp::socket& s) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  boost::system::error_code ec;
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(30), ec);
#else
  (void)s;
#endif
}

}  // namespace

Task<Result<Opened>> detail::openSession(const Client& client, const std::string& target,
                                         std::chrono::steady_clock::duration connectTimeout, uint8_t command) {
  auto sec = securityByte(client.security);
  if (!sec.ok()) co_return sec.error();
  auto dest = parseAddr(target);
  if (!dest.ok()) co_return wrap("vmess: bad target " + goQuote(target) + ": ", dest.error());
  auto id = parseUUID(client.uuid);
  if (!id.ok()) co_return id.error();

  const std::string dialPrefix = "vmess: dial server " + client.server + ": ";
  auto hp = splitHostPort(client.server);
  if (!hp.ok()) co_return wrap(dialPrefix, wrap("dial tcp: ", hp.error()));
  auto port = parsePort(hp->port);
  if (!port.ok()) co_return Error(dialPrefix + "dial tcp: address " + client.server + ": invalid port");

  DialOptions opts;
  opts.timeout = connectTimeout;
  opts.bindIP = client.localIP;
  opts.control = client.control;
  opts.keepAlive = true;
  auto tcp = co_await dialTCP(hp->host, *port, opts);
  if (!tcp.ok()) co_return wrap(dialPrefix, tcp.error());
  std::shared_ptr<TcpConn> sock = *tcp;
  setKeepalivePeriod(sock->socket());

  // Handshake: fresh body keys, the request header sealed for the chosen header mode.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  Key16 reqKey, reqIV;
  uint8_t rnd[2];
  randomBytes(reqKey);
  randomBytes(reqIV);
  randomBytes(rnd);
  bool aead = client.alterID == 0;
  SessionKeys keys = deriveSession(*sec, aead, reqKey, reqIV, rnd[0]);
  Bytes header = marshalRequestHeader(keys, *dest, rnd[1] & 0x0F, command);
  Key16 cmd = cmdKey(*id);
  Bytes wire;
  if (aead) {
    auto sealed = sealAEADHeader(header, now, cmd);
    if (!sealed.ok()) {
      sock->closeNow();
      co_return sealed.error();
    }
    wire = std::move(*sealed);
  } else {
    // The 16 authentication bytes and the encrypted header leave in one write: the same bytes as
    // two writes, one segment fewer.
    wire = sealLegacyHeader(header, now, *id, cmd);
  }
  IoResult w = co_await sock->write(wire);
  if (!w.ok()) {
    sock->closeNow();
    co_return w.err;
  }
  co_return Opened{std::move(sock), keys};
}

Task<Result<ConnPtr>> Client::Dial(std::string target, std::chrono::steady_clock::duration connectTimeout) const {
  auto opened = co_await openSession(*this, target, connectTimeout, kCmdTcp);
  if (!opened.ok()) co_return opened.error();
  auto conn = std::make_shared<VmessConn>(opened->tcp, opened->keys);
  conn->headerSent();
  co_return ConnPtr(std::move(conn));
}

}  // namespace varkel::vmess
