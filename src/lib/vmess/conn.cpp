// A live VMess connection and the dial that makes it.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/base/gofmt.h"
#include "lib/base/tcp.h"
#include "lib/vmess/codec.h"
#include "lib/vmess/vmess.h"

namespace varkel::vmess {

using namespace detail;

namespace {

// Payload sealed per TCP write: up to eight chunks go out in one system call.
constexpr std::size_t kWriteBatch = 8 * kMaxChunkPayload;

class VmessConn final : public Conn {
 public:
  VmessConn(std::shared_ptr<TcpConn> tcp, const SessionKeys& keys)
      : tcp_(std::move(tcp)),
        sealer_(keys.sec, keys.req_key, keys.req_iv),
        decoder_(Decoder::for_response(keys)) {}

  void header_sent() { hdr_sent_ = true; }

  // The response header is decoded by the first read; chunks are opened straight into buf
  // whenever they fit.
  Task<IoResult> read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return IoResult{};
    for (;;) {
      auto out = decoder_.decode(buf);
      if (out.n > 0) co_return IoResult{out.n, Error()};
      if (out.err) co_return IoResult{0, out.err};
      MutableByteSpan room = decoder_.space();
      if (room.empty()) co_return IoResult{0, Error("vmess: decoder has no room for input")};  // never expected
      IoResult r = co_await tcp_->read(room);
      if (!r.ok()) {
        if (r.err.eof()) co_return IoResult{0, decoder_.end_of_input()};
        co_return IoResult{0, r.err};
      }
      decoder_.commit(r.n);
    }
  }

  // Cuts buf into chunks of at most 8192 bytes; a batch of chunks is sealed into one reused
  // buffer and written at once. Returns the payload bytes whose chunks were fully written.
  Task<IoResult> write(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return IoResult{};  // an empty chunk would end the stream
    writing_ = true;
    const std::size_t per_chunk = 2 + kMaxChunkPayload + sealer_.overhead();
    std::size_t done = 0;
    while (done < buf.size()) {
      std::size_t batch = std::min(buf.size() - done, kWriteBatch);
      std::size_t need = (batch + kMaxChunkPayload - 1) / kMaxChunkPayload * per_chunk;
      if (wcap_ < need) {
        wbuf_ = std::make_unique<uint8_t[]>(need);
        wcap_ = need;
      }
      std::size_t w = 0;
      for (std::size_t off = 0; off < batch; off += kMaxChunkPayload) {
        std::size_t k = std::min(kMaxChunkPayload, batch - off);
        std::size_t n = sealer_.seal(buf.subspan(done + off, k), wbuf_.get() + w);
        if (n == 0) {
          writing_ = false;
          co_return IoResult{done, Error("vmess: seal chunk failed")};
        }
        w += n;
      }
      IoResult r = co_await tcp_->write(std::span<const uint8_t>(wbuf_.get(), w));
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
    if (!terminated_ && hdr_sent_) {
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

  void set_read_deadline(Deadline t) override { tcp_->set_read_deadline(t); }
  void set_write_deadline(Deadline t) override { tcp_->set_write_deadline(t); }
  std::string local_addr() const override { return tcp_->local_addr(); }
  std::string remote_addr() const override { return tcp_->remote_addr(); }
  asio::any_io_executor executor() const override { return tcp_->executor(); }

 private:
  std::shared_ptr<TcpConn> tcp_;
  ChunkSealer sealer_;
  Decoder decoder_;
  std::unique_ptr<uint8_t[]> wbuf_;
  std::size_t wcap_ = 0;
  bool hdr_sent_ = false;
  bool terminated_ = false;
  bool writing_ = false;
};

// Keep-alive probes every 30 seconds, as the protocol's reference dialer sets them.
void set_keepalive_period(asio::ip::tcp::socket& s) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  boost::system::error_code ec;
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ec);
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(30), ec);
#else
  (void)s;
#endif
}

}  // namespace

Task<Result<ConnPtr>> Client::Dial(std::string target, std::chrono::steady_clock::duration connect_timeout) const {
  auto sec = security_byte(security);
  if (!sec.ok()) co_return sec.error();
  auto dest = parse_addr(target);
  if (!dest.ok()) co_return wrap("vmess: bad target " + go_quote(target) + ": ", dest.error());
  auto id = parse_uuid(uuid);
  if (!id.ok()) co_return id.error();

  const std::string dial_prefix = "vmess: dial server " + server + ": ";
  auto hp = split_host_port(server);
  if (!hp.ok()) co_return wrap(dial_prefix, wrap("dial tcp: ", hp.error()));
  auto port = parse_port(hp->port);
  if (!port.ok()) co_return Error(dial_prefix + "dial tcp: address " + server + ": invalid port");

  DialOptions opts;
  opts.timeout = connect_timeout;
  opts.bind_ip = local_ip;
  opts.control = control;
  opts.keep_alive = true;
  auto tcp = co_await dial_tcp(hp->host, *port, opts);
  if (!tcp.ok()) co_return wrap(dial_prefix, tcp.error());
  std::shared_ptr<TcpConn> sock = *tcp;
  set_keepalive_period(sock->socket());

  // Handshake: fresh body keys, the request header sealed for the chosen header mode.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  Key16 req_key, req_iv;
  uint8_t rnd[2];
  random_bytes(req_key);
  random_bytes(req_iv);
  random_bytes(rnd);
  bool aead = alter_id == 0;
  SessionKeys keys = derive_session(*sec, aead, req_key, req_iv, rnd[0]);
  Bytes header = marshal_request_header(keys, *dest, rnd[1] & 0x0F);
  Key16 cmd = cmd_key(*id);
  Bytes wire;
  if (aead) {
    auto sealed = seal_aead_header(header, now, cmd);
    if (!sealed.ok()) {
      sock->close_now();
      co_return sealed.error();
    }
    wire = std::move(*sealed);
  } else {
    // The 16 authentication bytes and the encrypted header leave in one write: the same bytes as
    // two writes, one segment fewer.
    wire = seal_legacy_header(header, now, *id, cmd);
  }
  auto conn = std::make_shared<VmessConn>(sock, keys);
  IoResult w = co_await sock->write(wire);
  if (!w.ok()) {
    sock->close_now();
    co_return w.err;
  }
  conn->header_sent();
  co_return ConnPtr(std::move(conn));
}

}  // namespace varkel::vmess
