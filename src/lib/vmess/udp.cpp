// A UDP association over one VMess connection: the request's UDP command, one datagram per chunk.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "lib/vmess/codec.h"
#include "lib/vmess/session.h"
#include "lib/vmess/vmess.h"

namespace varkel::vmess {

using namespace detail;

namespace {

class VmessUdpSession final : public UdpSession {
 public:
  VmessUdpSession(std::shared_ptr<TcpConn> tcp, const SessionKeys& keys)
      : tcp_(std::move(tcp)), sealer_(keys.sec, keys.reqKey, keys.reqIV), decoder_(Decoder::forResponse(keys)) {}

  // The length field and the sealed datagram leave in one write, so that a datagram is never
  // half on the wire when the write fails.
  Task<Error> send(std::span<const uint8_t> datagram) override {
    if (datagram.size() > kMaxDatagram) {
      co_return Error("vmess: datagram too large: " + std::to_string(datagram.size()) + " bytes (at most " +
                      std::to_string(kMaxDatagram) + ")");
    }
    if (datagram.empty()) co_return Error();
    if (closed_) co_return Error(kClosedConn);
    sending_ = true;
    std::size_t n = sealer_.seal(datagram, wbuf_);
    if (n == 0) {
      sending_ = false;
      co_return Error("vmess: seal chunk failed");
    }
    IoResult r = co_await tcp_->write(std::span<const uint8_t>(wbuf_, n));
    sending_ = false;
    co_return r.err;
  }

  // Waits for the socket with no input buffer held, so an idle association holds none; the wait
  // takes the caller's cancellation.
  Task<Result<std::size_t>> receive(std::span<uint8_t> buf) override {
    for (;;) {
      Decoder::Packet p = decoder_.decodePacket(buf);
      if (p.n > 0) {
        decoder_.release();
        if (p.tooLong) {
          co_return Error("vmess: datagram of " + std::to_string(p.n) + " bytes does not fit a " +
                          std::to_string(buf.size()) + "-byte buffer");
        }
        co_return p.n;
      }
      if (p.err) {
        decoder_.release();
        co_return p.err;
      }
      if (ended_) {
        decoder_.release();
        // Only the server's final chunk ends the association normally; a transport that ends
        // without it was cut.
        co_return ended_.eof() ? Error(kUnexpectedEOF) : ended_;
      }
      auto& sock = tcp_->socket();
      if (closed_ || !sock.is_open()) {
        decoder_.release();
        co_return Error(kClosedConn);
      }
      IoResult r = readNow(sock, decoder_.space());
      if (r.n > 0) {
        decoder_.commit(r.n);
        continue;
      }
      if (r.err) {
        ended_ = r.err;
        continue;
      }
      decoder_.release();
      auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return Error(kClosedConn);
      if (ec == asio::error::operation_aborted) co_return errorFrom(ec);  // the caller's cancel
      if (ec) ended_ = errorFrom(ec);
    }
  }

  Task<Error> close() override {
    if (closed_) co_return Error();
    closed_ = true;
    if (!sending_) {
      // The final chunk only when it can leave at once: a node that stopped reading must not
      // keep close from finishing.
      uint8_t fin[2 + kTagSize];
      std::size_t n = sealer_.seal({}, fin);
      auto& sock = tcp_->socket();
      boost::system::error_code ec;
      if (n > 0 && sock.is_open()) {
        sock.non_blocking(true, ec);
        if (!ec) sock.write_some(asio::buffer(fin, n), ec);
      }
    }
    co_return co_await tcp_->close();
  }

  std::string localAddr() const override { return tcp_->localAddr(); }
  std::string remoteAddr() const override { return tcp_->remoteAddr(); }
  asio::any_io_executor executor() const override { return tcp_->executor(); }

 private:
  std::shared_ptr<TcpConn> tcp_;
  ChunkSealer sealer_;
  Decoder decoder_;
  Error ended_;  // how the transport ended, once it has
  bool closed_ = false;
  bool sending_ = false;
  uint8_t wbuf_[kMaxChunkWire];
};

}  // namespace

Task<Result<std::unique_ptr<UdpSession>>> Client::DialUdp(std::string target,
                                                          std::chrono::steady_clock::duration connectTimeout) const {
  auto opened = co_await openSession(*this, target, connectTimeout, kCmdUdp);
  if (!opened.ok()) co_return opened.error();
  co_return std::unique_ptr<UdpSession>(std::make_unique<VmessUdpSession>(opened->tcp, opened->keys));
}

}  // namespace varkel::vmess
