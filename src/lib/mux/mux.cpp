#include "lib/mux/mux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/gofmt.h"
#include "lib/base/log.h"

namespace varkel::mux {

void encodeHeader(uint8_t* out, const FrameHeader& h) {
  out[0] = h.type;
  putLe32(out + 1, h.id);
  putLe32(out + 5, h.length);
}

FrameHeader decodeHeader(const uint8_t* in) {
  FrameHeader h;
  h.type = in[0];
  h.id = getLe32(in + 1);
  h.length = getLe32(in + 5);
  return h;
}

namespace {

namespace bi = boost::intrusive;
using std::chrono::nanoseconds;

constexpr auto kForever = Clock::time_point::max();
// Frames gathered into one write to the connection. Large enough that one stream alone can keep
// the connection busy, small enough that a slow connection does not hold much.
constexpr std::size_t kBatchLimit = 256 << 10;
// Control frames (pongs, resets) the reader may have waiting for the writer before it stops
// reading: a peer that floods pings without reading our answers cannot grow memory.
constexpr std::size_t kCtrlBacklog = 64 << 10;

auto awaitToken() { return asio::as_tuple(asio::use_awaitable); }

// A received payload kept as it arrived: bookkeeping and bytes in one allocation, so a data
// frame costs exactly one allocation and its bytes are copied only into the reader's buffer.
struct Block {
  Block* next = nullptr;
  uint32_t len = 0;  // payload bytes
  uint32_t off = 0;  // bytes already read
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

  static Block* make(std::size_t capacity) { return new (::operator new(sizeof(Block) + capacity)) Block(); }
  static void free(Block* b) {
    b->~Block();
    ::operator delete(b);
  }
};

class BlockQueue {
 public:
  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;
  ~BlockQueue() { clear(); }

  bool empty() const { return head_ == nullptr; }
  Block* front() { return head_; }
  void push(Block* b) {
    b->next = nullptr;
    if (tail_) tail_->next = b;
    else head_ = b;
    tail_ = b;
  }
  void pop() {
    Block* b = head_;
    head_ = b->next;
    if (!head_) tail_ = nullptr;
    Block::free(b);
  }
  void clear() {
    while (head_) pop();
  }

 private:
  Block* head_ = nullptr;
  Block* tail_ = nullptr;
};

class SessionImpl;
class StreamImpl;

// One stream writer's turn in the session's writer FIFO. Lives in the writing coroutine's frame;
// the hook unlinks itself if that frame goes away while queued.
struct WriteReq : bi::list_base_hook<bi::link_mode<bi::auto_unlink>> {
  WriteReq(StreamImpl* s, const uint8_t* d, std::size_t n) : st(s), p(d), remaining(n) {}
  StreamImpl* st;
  const uint8_t* p;
  std::size_t remaining;
  std::size_t taken = 0;  // bytes framed into the connection's output so far
  bool done = false;      // the writer got its turn (or can never get one); it re-examines the stream
};
using ReqList = bi::list<WriteReq, bi::constant_time_size<false>>;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> sess, uint32_t id, std::string target, const asio::any_io_executor& ex)
      : id_(id), sess_(std::move(sess)), target_(std::move(target)), ex_(ex), rtimer_(ex), wtimer_(ex) {}

  uint32_t id() const override { return id_; }
  const std::string& target() const override { return target_; }

  Task<IoResult> read(std::span<uint8_t> buf) override;
  Task<IoResult> write(std::span<const uint8_t> buf) override;
  Task<Error> close() override;
  Task<Error> abort() override;
  bool canCloseWrite() const override { return true; }
  Task<Error> closeWrite() override;
  void setReadDeadline(Deadline t) override {
    readDeadline_ = t;
    wakeReader();
  }
  void setWriteDeadline(Deadline t) override {
    writeDeadline_ = t;
    wakeWriter();
  }
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  asio::any_io_executor executor() const override { return ex_; }

  // Called by the session.
  void wakeReader() { rtimer_.cancel(); }
  void wakeWriter() { wtimer_.cancel(); }
  // Finishes the stream (once): it leaves the table and blocked calls wake.
  void kill();
  // The session ended under the stream.
  void endBySession() {
    finished_ = true;
    wakeReader();
    wakeWriter();
  }
  // A data frame from the peer. Takes ownership of b.
  void deliver(Block* b, uint32_t len);

  const uint32_t id_;
  const std::shared_ptr<SessionImpl> sess_;
  const std::string target_;
  asio::any_io_executor ex_;

  BlockQueue rbuf_;
  std::size_t nbuf_ = 0;
  std::size_t unacked_ = 0;
  std::size_t credit_ = kInitialCredit;
  bool rfin_ = false;
  bool reset_ = false;
  bool wclosed_ = false;
  bool finished_ = false;       // died: closed here, reset, or its session ended
  bool closedLocally_ = false;  // died by its own close (read then ends with end-of-file)

  Deadline readDeadline_ = kNoDeadline;
  Deadline writeDeadline_ = kNoDeadline;
  // Waits of the one reader and the one writer; a cancel is a wake-up, the expiry the deadline.
  asio::steady_timer rtimer_;
  asio::steady_timer wtimer_;

 private:
  static bool passed(Deadline d) { return d != kNoDeadline && Clock::now() >= d; }
  Task<void> waitOn(asio::steady_timer& t, Deadline d) {
    t.expires_at(d == kNoDeadline ? kForever : d);
    co_await t.async_wait(awaitToken());
  }
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(ConnPtr conn, Handler handler, const SessionOptions& opts)
      : conn_(std::move(conn)),
        handler_(std::move(handler)),
        ex_(conn_->executor()),
        pingInterval_(opts.pingInterval),
        pingTimeout_(opts.pingTimeout),
        die_(ex_, kForever),
        writeSignal_(ex_, kForever),
        flushSignal_(ex_, kForever),
        pingTimer_(ex_),
        scratch_(kMaxPayload + kHeaderSize),
        tasks_(opts.scope ? std::make_unique<TaskScope>(*opts.scope) : std::make_unique<TaskScope>()),
        handlers_(std::make_unique<TaskScope>(*tasks_)) {
    lastRecv_ = Clock::now();
    out_.reserve(kBatchLimit + kMaxPayload + kHeaderSize);
  }

  void start() {
    auto self = shared_from_this();
    bool started = tasks_->spawn(ex_, runLoop(self, readLoop(self))) &&
                   tasks_->spawn(ex_, runLoop(self, writeLoop(self))) &&
                   tasks_->spawn(ex_, runLoop(self, livenessLoop(self)));
    // The owner's scope was already cancelled: the session ends before it began.
    if (!started) close();
  }

  Task<Result<StreamPtr>> open(std::string target) override;
  Task<Result<StreamPtr>> openTimeout(std::string target, nanoseconds limit) override;
  void close() override;
  bool isClosed() const override { return closed_; }
  Task<void> done() override {
    auto self = shared_from_this();
    while (!closed_) co_await die_.async_wait(awaitToken());
  }
  std::size_t activeStreams() const override { return streams_.size(); }
  nanoseconds rtt() const override { return rtt_; }
  std::string localAddr() const override { return conn_->localAddr(); }
  std::string remoteAddr() const override { return conn_->remoteAddr(); }
  asio::any_io_executor executor() const override { return ex_; }

  // Queues a control frame ahead of stream data not yet framed. Returns the number of the write
  // that will carry it.
  uint64_t queueCtrl(uint8_t type, uint32_t id, ByteSpan payload);
  void queueWindow(uint32_t id, uint32_t grant) {
    uint8_t v[4];
    putLe32(v, grant);
    queueCtrl(kFrameWindow, id, v);
  }
  // Puts a stream writer in the FIFO and, when the connection is idle, frames at once.
  void enqueue(WriteReq& r) {
    reqs_.push_back(r);
    if (!writing_) {
      gather();
      writeSignal_.cancel();
    }
  }
  void removeStream(uint32_t id, const StreamImpl* st) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.get() == st) streams_.erase(it);
  }

  // Written on the session's loop only; read there and, by the exchanger, from other loops.
  std::atomic<bool> closed_{false};

 private:
  // Bytes framed but not yet handed to the connection.
  std::size_t pendingOutput() const { return ctrl_.size() + (writing_ ? 0 : out_.size()); }
  // Runs one of the session's loops; a loop ended by cancellation (the next co_await throws)
  // ends the session with it, so the other two and every stream wake and finish.
  static Task<void> runLoop(std::shared_ptr<SessionImpl> self, Task<void> loop) {
    try {
      co_await std::move(loop);
    } catch (...) {
      self->close();
      throw;
    }
  }
  Task<void> readLoop(std::shared_ptr<SessionImpl> self);
  Task<void> writeLoop(std::shared_ptr<SessionImpl> self);
  Task<void> livenessLoop(std::shared_ptr<SessionImpl> self);
  Task<Error> readHeader();
  Task<Error> readPayload(uint8_t* dst, std::size_t len);
  void handleFrame(const FrameHeader& h, Block* blk);
  void gather();
  std::shared_ptr<StreamImpl> find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::shared_ptr<StreamImpl> registerStream(uint32_t id, std::string target);
  static void appendHeader(std::vector<uint8_t>& v, uint8_t type, uint32_t id, std::size_t len) {
    uint8_t h[kHeaderSize];
    encodeHeader(h, FrameHeader{type, id, static_cast<uint32_t>(len)});
    v.insert(v.end(), h, h + kHeaderSize);
  }

  ConnPtr conn_;
  Handler handler_;
  asio::any_io_executor ex_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams_;
  uint32_t nextID_ = 0;
  nanoseconds pingInterval_;
  nanoseconds pingTimeout_;
  Clock::time_point lastRecv_;
  Clock::time_point pingSent_{};  // epoch: no ping outstanding
  nanoseconds rtt_{0};

  // Broadcast signals: timers that never expire; cancel() wakes every waiter.
  asio::steady_timer die_;
  asio::steady_timer writeSignal_;  // work for the writer
  asio::steady_timer flushSignal_;  // a write to the connection finished
  asio::steady_timer pingTimer_;

  // Writer state. out_ is the next write (or the one in flight while writing_); control frames
  // queued during a write wait in ctrl_ and go first in the next one.
  std::vector<uint8_t> out_;
  std::vector<uint8_t> ctrl_;
  ReqList reqs_;
  bool writing_ = false;
  uint64_t written_ = 0;  // writes completed
  Error writeErr_;

  // Reader state: the header buffer also takes up to one header read ahead with a payload.
  uint8_t hdr_[kHeaderSize];
  std::size_t hdrHave_ = 0;
  std::vector<uint8_t> scratch_;  // payloads that are not queued for a reader

  // The reader, the writer, the liveness loop and the opens that outlive their time-out; inside
  // it, the handlers of streams the far side opened, cancelled when the session ends.
  std::unique_ptr<TaskScope> tasks_;
  std::unique_ptr<TaskScope> handlers_;
};

// ---- Stream ----

std::string StreamImpl::localAddr() const { return sess_->localAddr(); }
std::string StreamImpl::remoteAddr() const { return sess_->remoteAddr(); }

void StreamImpl::kill() {
  if (finished_) return;
  auto self = shared_from_this();  // the table may hold the last reference
  finished_ = true;
  sess_->removeStream(id_, this);
  wakeReader();
  wakeWriter();
}

void StreamImpl::deliver(Block* b, uint32_t len) {
  if (nbuf_ + len <= kMaxBuffered) {
    b->len = len;
    b->off = 0;
    rbuf_.push(b);
    nbuf_ += len;
    wakeReader();
    return;
  }
  // The reader fell more than the receive limit behind (or the peer ignores credit): reset the
  // stream rather than stall every other stream behind it.
  Block::free(b);
  reset_ = true;
  rbuf_.clear();
  nbuf_ = 0;
  kill();
  sess_->queueCtrl(kFrameReset, id_, {});
}

Task<IoResult> StreamImpl::read(std::span<uint8_t> p) {
  auto self = shared_from_this();
  if (p.empty()) co_return IoResult{};
  for (;;) {
    if (nbuf_ > 0) {
      std::size_t n = 0;
      while (n < p.size() && !rbuf_.empty()) {
        Block* b = rbuf_.front();
        std::size_t k = std::min<std::size_t>(p.size() - n, b->len - b->off);
        std::memcpy(p.data() + n, b->data() + b->off, k);
        b->off += static_cast<uint32_t>(k);
        n += k;
        if (b->off == b->len) rbuf_.pop();
      }
      nbuf_ -= n;
      unacked_ += n;
      if (unacked_ >= kGrantThreshold) {
        auto grant = static_cast<uint32_t>(unacked_);
        unacked_ = 0;
        if (!sess_->closed_) sess_->queueWindow(id_, grant);
      }
      co_return IoResult{n, Error()};
    }
    if (reset_) co_return IoResult{0, kErrStreamReset};
    if (rfin_ || closedLocally_) co_return IoResult{0, kEOF};
    if (sess_->closed_) co_return IoResult{0, kErrSessionClosed};
    if (finished_) co_return IoResult{0, kEOF};
    if (passed(readDeadline_)) co_return IoResult{0, kErrTimeout};
    co_await waitOn(rtimer_, readDeadline_);
  }
}

Task<IoResult> StreamImpl::write(std::span<const uint8_t> p) {
  auto self = shared_from_this();
  std::size_t sent = 0;
  while (sent < p.size()) {
    if (wclosed_) co_return IoResult{sent, kErrStreamClosed};
    if (reset_) co_return IoResult{sent, kErrStreamReset};
    if (sess_->closed_) co_return IoResult{sent, kErrSessionClosed};
    if (finished_) co_return IoResult{sent, kErrStreamClosed};
    if (credit_ == 0) {
      if (passed(writeDeadline_)) co_return IoResult{sent, kErrTimeout};
      co_await waitOn(wtimer_, writeDeadline_);
      continue;
    }
    // Our turn in the session's writer FIFO: the writer frames min(rest, 32768, credit) bytes per
    // turn, straight from p into the connection's output buffer.
    WriteReq req(this, p.data() + sent, p.size() - sent);
    sess_->enqueue(req);
    while (!req.done) {
      if (wclosed_ || reset_ || finished_ || sess_->closed_) break;
      if (passed(writeDeadline_)) {
        req.unlink();
        co_return IoResult{sent + req.taken, kErrTimeout};
      }
      co_await waitOn(wtimer_, writeDeadline_);
    }
    req.unlink();
    sent += req.taken;
  }
  co_return IoResult{sent, Error()};
}

Task<Error> StreamImpl::closeWrite() {
  auto self = shared_from_this();
  if (wclosed_) co_return Error();
  wclosed_ = true;
  wakeWriter();
  if (!sess_->closed_) sess_->queueCtrl(kFrameFin, id_, {});
  co_return Error();
}

Task<Error> StreamImpl::close() {
  auto self = shared_from_this();
  // A reset stream owes no FIN, and neither does one that already sent it.
  bool finDue = !wclosed_ && !reset_;
  wclosed_ = true;
  if (!finished_) closedLocally_ = true;
  kill();
  if (finDue && !sess_->closed_) sess_->queueCtrl(kFrameFin, id_, {});
  co_return Error();
}

Task<Error> StreamImpl::abort() {
  auto self = shared_from_this();
  if (finished_) co_return Error();
  // Without the reset the peer would keep its half of the stream (and its table slot) forever.
  wclosed_ = true;
  closedLocally_ = true;
  rbuf_.clear();
  nbuf_ = 0;
  kill();
  if (!sess_->closed_) sess_->queueCtrl(kFrameReset, id_, {});
  co_return Error();
}

// ---- Session: writing ----

uint64_t SessionImpl::queueCtrl(uint8_t type, uint32_t id, ByteSpan payload) {
  auto& dst = writing_ ? ctrl_ : out_;
  appendHeader(dst, type, id, payload.size());
  dst.insert(dst.end(), payload.begin(), payload.end());
  if (!writing_) writeSignal_.cancel();
  return written_ + (writing_ ? 2 : 1);
}

// Frames what is waiting into out_: control frames first, then stream writers in FIFO order,
// one frame per writer per turn, so parallel streams share the connection evenly.
void SessionImpl::gather() {
  if (writing_ || closed_) return;
  if (!ctrl_.empty()) {
    out_.insert(out_.end(), ctrl_.begin(), ctrl_.end());
    ctrl_.clear();
  }
  while (!reqs_.empty()) {
    WriteReq& r = reqs_.front();
    StreamImpl* st = r.st;
    std::size_t n = std::min({r.remaining, kMaxPayload, st->credit_});
    if (st->wclosed_ || st->reset_ || st->finished_ || n == 0) {
      // The writer decides what to report (or waits for credit).
      reqs_.pop_front();
      r.done = true;
      st->wakeWriter();
      continue;
    }
    if (!out_.empty() && out_.size() + kHeaderSize + n > kBatchLimit) break;
    reqs_.pop_front();
    appendHeader(out_, kFrameData, st->id_, n);
    out_.insert(out_.end(), r.p, r.p + n);
    st->credit_ -= n;
    r.p += n;
    r.remaining -= n;
    r.taken += n;
    if (r.remaining > 0 && st->credit_ > 0) {
      reqs_.push_back(r);
    } else {
      r.done = true;
      st->wakeWriter();
    }
  }
}

Task<void> SessionImpl::writeLoop(std::shared_ptr<SessionImpl> self) {
  while (!closed_) {
    gather();
    if (out_.empty()) {
      co_await writeSignal_.async_wait(awaitToken());
      continue;
    }
    writing_ = true;
    IoResult r = co_await conn_->write(out_);
    writing_ = false;
    out_.clear();
    if (!r.ok()) {
      if (!closed_) writeErr_ = r.err;
      close();
      break;
    }
    ++written_;
    flushSignal_.cancel();
  }
}

// ---- Session: reading ----

Task<Error> SessionImpl::readHeader() {
  while (hdrHave_ < kHeaderSize) {
    IoResult r = co_await conn_->read(std::span<uint8_t>(hdr_ + hdrHave_, kHeaderSize - hdrHave_));
    if (!r.ok()) co_return (r.err.eof() && hdrHave_ > 0) ? Error(kUnexpectedEOF) : r.err;
    hdrHave_ += r.n;
  }
  hdrHave_ = 0;
  co_return Error();
}

// Reads len bytes into dst (room for len + kHeaderSize). The last read may bring part of the next
// header along; it moves to hdr_, which saves a read per frame on a busy connection.
Task<Error> SessionImpl::readPayload(uint8_t* dst, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    IoResult r = co_await conn_->read(std::span<uint8_t>(dst + got, len + kHeaderSize - got));
    if (!r.ok()) co_return (r.err.eof() && got > 0) ? Error(kUnexpectedEOF) : r.err;
    got += r.n;
  }
  hdrHave_ = got - len;
  std::memcpy(hdr_, dst + len, hdrHave_);
  co_return Error();
}

Task<void> SessionImpl::readLoop(std::shared_ptr<SessionImpl> self) {
  for (;;) {
    Error err = co_await readHeader();
    if (err) {
      // A cancelled read means the owner is ending the session: nothing to report.
      if (!err.eof() && !err.canceled() && !closed_) logf("mux: read header: {}", err.text());
      close();
      break;
    }
    FrameHeader h = decodeHeader(hdr_);
    if (h.length > kMaxPayload) {
      logf("mux: oversized frame ({} bytes), closing session", h.length);
      close();
      break;
    }
    // Data for a stream in the table goes into a block of its own that the stream keeps; the
    // length was checked above, before this allocation.
    Block* blk = nullptr;
    uint8_t* dst = scratch_.data();
    if (h.type == kFrameData && h.length > 0 && streams_.count(h.id)) {
      blk = Block::make(h.length + kHeaderSize);
      dst = blk->data();
    }
    err = co_await readPayload(dst, h.length);
    if (err) {
      if (blk) Block::free(blk);
      if (!err.eof() && !err.canceled() && !closed_) logf("mux: read payload: {}", err.text());
      close();
      break;
    }
    lastRecv_ = Clock::now();
    if (closed_) {
      if (blk) Block::free(blk);
      break;
    }
    handleFrame(h, blk);
    // Our answers wait for the writer; a peer that sends faster than it reads them is not read.
    while (!closed_ && pendingOutput() > kBatchLimit + kMaxPayload + kCtrlBacklog) {
      co_await flushSignal_.async_wait(awaitToken());
    }
    if (closed_) break;
  }
}

void SessionImpl::handleFrame(const FrameHeader& h, Block* blk) {
  switch (h.type) {
    case kFrameOpen: {
      if (streams_.count(h.id)) return;
      if (!handler_) {
        // Nobody would read, write or close a stream we did not ask for.
        queueCtrl(kFrameReset, h.id, {});
        return;
      }
      auto st = registerStream(h.id, std::string(reinterpret_cast<const char*>(scratch_.data()), h.length));
      if (!st) {
        queueCtrl(kFrameReset, h.id, {});
        return;
      }
      struct Run {
        static Task<void> handler(Handler h, StreamPtr s) { co_await h(std::move(s)); }
      };
      if (!handlers_->spawn(ex_, Run::handler(handler_, st))) {
        // The session's scope is being cancelled: nobody will serve the stream.
        st->kill();
        queueCtrl(kFrameReset, h.id, {});
      }
      return;
    }
    case kFrameData: {
      auto st = blk ? find(h.id) : nullptr;
      if (!st) {
        // Unknown id, empty payload, or the stream left the table while its payload arrived.
        if (blk) Block::free(blk);
        return;
      }
      st->deliver(blk, h.length);
      return;
    }
    case kFrameFin:
      if (auto st = find(h.id)) {
        st->rfin_ = true;
        st->wakeReader();
      }
      return;
    case kFrameReset:
      if (auto st = find(h.id)) {
        st->reset_ = true;
        st->kill();
      }
      return;
    case kFramePing: queueCtrl(kFramePong, 0, {}); return;
    case kFrameWindow:
      if (h.length < 4) return;
      if (auto st = find(h.id)) {
        uint64_t credit = uint64_t(st->credit_) + getLe32(scratch_.data());
        st->credit_ = static_cast<std::size_t>(std::min<uint64_t>(credit, kMaxCredit));
        st->wakeWriter();
      }
      return;
    case kFramePong:
      if (pingSent_ != Clock::time_point{}) {
        rtt_ = Clock::now() - pingSent_;
        pingSent_ = Clock::time_point{};
      }
      return;
    default: return;
  }
}

// ---- Session: streams and lifecycle ----

std::shared_ptr<StreamImpl> SessionImpl::registerStream(uint32_t id, std::string target) {
  if (streams_.size() >= kMaxStreams) return nullptr;
  auto st = std::make_shared<StreamImpl>(shared_from_this(), id, std::move(target), ex_);
  streams_.emplace(id, st);
  return st;
}

Task<Result<StreamPtr>> SessionImpl::open(std::string target) {
  auto self = shared_from_this();
  if (closed_) co_return kErrSessionClosed;
  if (streams_.size() >= kMaxStreams) co_return kErrTooManyStreams;
  // Ids count up from 1. One the peer already uses (or 0, after wrapping) is skipped: handing
  // out a stream that belongs to someone else would mix two conversations.
  uint32_t id;
  do { id = ++nextID_; } while (id == 0 || streams_.count(id));
  auto st = registerStream(id, target);
  if (target.size() > kMaxPayload) {
    st->kill();
    co_return kErrPayloadTooBig;
  }
  uint64_t writeNo = queueCtrl(kFrameOpen, id, asBytes(target));
  while (!closed_ && written_ < writeNo) co_await flushSignal_.async_wait(awaitToken());
  if (written_ < writeNo) {
    st->kill();
    co_return writeErr_ ? writeErr_ : Error(kErrSessionClosed);
  }
  co_return StreamPtr(st);
}

namespace {

// Shared between openTimeout and the open it started, which may finish after the time-out.
struct OpenState {
  explicit OpenState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Result<StreamPtr> res;
  bool done = false;
  bool abandoned = false;
};

Task<void> openInBackground(std::shared_ptr<Session> sess, std::string target, std::shared_ptr<OpenState> state) {
  Result<StreamPtr> r = co_await sess->open(std::move(target));
  if (state->abandoned) {
    // Nobody waits for this stream any more.
    if (r.ok()) co_await r.value()->close();
    co_return;
  }
  state->res = std::move(r);
  state->done = true;
  state->timer.cancel();
}

}  // namespace

Task<Result<StreamPtr>> SessionImpl::openTimeout(std::string target, nanoseconds limit) {
  auto self = shared_from_this();
  auto state = std::make_shared<OpenState>(ex_);
  state->timer.expires_after(limit);
  // A task of the session: it ends when the open does, at the latest when the session ends.
  if (!tasks_->spawn(ex_, openInBackground(self, std::move(target), state))) co_return kErrSessionClosed;
  if (!state->done) co_await state->timer.async_wait(awaitToken());
  if (state->done) co_return std::move(state->res);
  state->abandoned = true;
  co_return kErrOpenTimeout;
}

void SessionImpl::close() {
  if (closed_) return;
  closed_ = true;
  die_.cancel();
  writeSignal_.cancel();
  flushSignal_.cancel();
  pingTimer_.cancel();
  handler_ = nullptr;  // running handlers keep their own copy; this one may hold streams
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) st->endBySession();
  while (!reqs_.empty()) {
    WriteReq& r = reqs_.front();
    reqs_.pop_front();
    r.done = true;
    r.st->wakeWriter();
  }
  // Handlers blocked elsewhere (dialling, writing to their far side) stop too.
  handlers_->cancel();
  struct Closer {
    static Task<void> run(ConnPtr c) { co_await c->close(); }
  };
  // Detached on purpose: a connection's close returns at once, and it must run even when the
  // session's scope has been cancelled.
  asio::co_spawn(ex_, Closer::run(conn_), asio::detached);
}

Task<void> SessionImpl::livenessLoop(std::shared_ptr<SessionImpl> self) {
  while (!closed_) {
    pingTimer_.expires_after(pingInterval_);
    co_await pingTimer_.async_wait(awaitToken());
    if (closed_) break;
    auto now = Clock::now();
    auto silence = now - lastRecv_;
    if (silence > pingTimeout_) {
      // Printed in whole seconds, rounded half away from zero.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(silence + std::chrono::milliseconds(500));
      logf("mux: peer silent for {}, closing session", goDuration(secs));
      close();
      break;
    }
    pingSent_ = now;
    queueCtrl(kFramePing, 0, {});
  }
}

// A stream of a session on another loop. Each operation is a coroutine started on the stream's
// loop and awaited from here (co_spawn carries a cancellation of the caller over to it); the
// setters are posted there in order, ahead of any operation started after them.
class ForeignStream final : public Stream {
 public:
  ForeignStream(StreamPtr inner, asio::any_io_executor here)
      : inner_(std::move(inner)), home_(inner_->executor()), here_(std::move(here)) {}
  // Only a failing allocation throws here, and then ending the process is the safe outcome.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~ForeignStream() override {
    // The stream's timers and its session belong to its loop: the last reference goes there.
    asio::post(home_, [s = std::move(inner_)] {});
  }
  ForeignStream(const ForeignStream&) = delete;
  ForeignStream& operator=(const ForeignStream&) = delete;

  uint32_t id() const override { return id_; }
  const std::string& target() const override { return target_; }
  Task<IoResult> read(std::span<uint8_t> buf) override { return onHome(inner_->read(buf)); }
  Task<IoResult> write(std::span<const uint8_t> buf) override { return onHome(inner_->write(buf)); }
  Task<Error> close() override { return onHome(inner_->close()); }
  Task<Error> abort() override { return onHome(inner_->abort()); }
  bool canCloseWrite() const override { return true; }
  Task<Error> closeWrite() override { return onHome(inner_->closeWrite()); }
  void setReadDeadline(Deadline t) override {
    asio::post(home_, [s = inner_, t] { s->setReadDeadline(t); });
  }
  void setWriteDeadline(Deadline t) override {
    asio::post(home_, [s = inner_, t] { s->setWriteDeadline(t); });
  }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  asio::any_io_executor executor() const override { return here_; }

 private:
  template <class T>
  Task<T> onHome(Task<T> op) {
    return asio::co_spawn(home_, std::move(op), asio::use_awaitable);
  }

  StreamPtr inner_;
  const asio::any_io_executor home_;
  const asio::any_io_executor here_;
  // Fixed for the stream's life; copied here so that no read of them crosses loops.
  const uint32_t id_ = inner_->id();
  const std::string target_ = inner_->target();
  const std::string local_ = inner_->localAddr();
  const std::string remote_ = inner_->remoteAddr();
};

}  // namespace

StreamPtr onLoop(StreamPtr s, const asio::any_io_executor& here) {
  if (!s || s->executor() == here) return s;
  return std::make_shared<ForeignStream>(std::move(s), here);
}

SessionPtr newSession(ConnPtr conn, Handler handler, SessionOptions opts) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), std::move(handler), opts);
  s->start();
  return s;
}

}  // namespace varkel::mux
