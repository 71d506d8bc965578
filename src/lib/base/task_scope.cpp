#include "lib/base/task_scope.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/log.h"

namespace varkel::base {

namespace {

// One lock for a scope and all scopes nested in it, so a cancel and a spawn anywhere in the tree
// see one consistent picture.
struct Tree {
  std::mutex mu;
  std::condition_variable idle;  // some scope of the tree reached zero running tasks
};

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // cancelled to wake the waiting coroutine
};

}  // namespace

struct TaskEntry;

struct TaskScope::Node {
  Node(std::shared_ptr<Tree> t, std::shared_ptr<Node> p) : tree(std::move(t)), parent(std::move(p)) {}
  ~Node();

  const std::shared_ptr<Tree> tree;
  const std::shared_ptr<Node> parent;
  // Guarded by tree->mu.
  bool cancelled = false;
  std::size_t running = 0;  // own tasks plus those of every scope below
  std::unordered_set<TaskEntry*> tasks;
  std::vector<Node*> children;  // each child removes itself when it goes
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// The bookkeeping of one task: its cancellation signal and its place in a scope. Shared by the
// task's coroutine and its completion handler; the last of them to go takes it out of the scope
// if the task's body never got to.
struct TaskEntry : std::enable_shared_from_this<TaskEntry> {
  TaskEntry(const asio::any_io_executor& e, std::shared_ptr<TaskScope::Node> n) : ex(e), node(std::move(n)) {}
  // Only a failing lock or allocation throws here, and then ending the process is the safe outcome.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~TaskEntry() { finish(); }
  TaskEntry(const TaskEntry&) = delete;
  TaskEntry& operator=(const TaskEntry&) = delete;

  // Leaves the scope (once) and wakes whoever waits for the scopes that became idle.
  void finish();

  const asio::any_io_executor ex;
  const std::shared_ptr<TaskScope::Node> node;
  // Touched only on ex: the coroutine's cancellation state lives in the signal's slot.
  asio::cancellation_signal signal;
  std::atomic<bool> ended{false};  // the body is over: nothing may be emitted into the signal any more
  bool registered = false;         // guarded by the tree's lock
};

namespace {

void wakeLocked(TaskScope::Node& n) {
  for (auto& w : n.waiters) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  n.waiters.clear();
}

// Marks n and every scope below it cancelled and collects their tasks. Called with the lock held;
// the entries come back as owning references so that none is destroyed under the lock.
void cancelLocked(TaskScope::Node& n, std::vector<std::shared_ptr<TaskEntry>>& out) {
  n.cancelled = true;
  for (TaskEntry* e : n.tasks) {
    // An entry whose last owner is letting go is ending anyway (it waits for this lock).
    if (auto sp = e->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  for (TaskScope::Node* c : n.children) cancelLocked(*c, out);
}

// The task's body, with its exit (normal, by exception or by the frame's destruction) recorded.
Task<void> runScoped(std::shared_ptr<TaskEntry> entry, Task<void> task) {
  struct Finish {
    TaskEntry& e;
    // Only a failing lock or allocation throws here, and then ending the process is the safe outcome.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Finish() {
      e.ended.store(true, std::memory_order_release);
      e.finish();
    }
  } finish{*entry};
  co_await std::move(task);
}

bool isCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) { return se.code() == asio::error::operation_aborted; } catch (...) {
    return false;
  }
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) { return ex.what(); } catch (...) {
    return "unknown exception";
  }
}

struct TaskDone {
  std::shared_ptr<TaskEntry> entry;
  void operator()(const std::exception_ptr& e) {
    // A cancelled task ends by the exception its next co_await throws; anything else escaped a
    // task that should have turned it into an error value.
    if (e && !isCancellation(e)) logf("task ended by an exception: {}", exceptionText(e));
    // The signal's slot holds the coroutine's cancellation state until the coroutine is torn
    // down, which happens after this handler returns: let go of it on a later turn.
    auto ex = entry->ex;
    asio::post(ex, [keep = std::move(entry)] {});
  }
};

}  // namespace

TaskScope::Node::~Node() {
  if (!parent) return;
  std::lock_guard lock(tree->mu);
  auto& sib = parent->children;
  sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
}

void TaskEntry::finish() {
  std::lock_guard lock(node->tree->mu);
  if (!registered) return;
  registered = false;
  node->tasks.erase(this);
  bool idle = false;
  for (TaskScope::Node* n = node.get(); n != nullptr; n = n->parent.get()) {
    if (--n->running == 0) {
      wakeLocked(*n);
      idle = true;
    }
  }
  if (idle) node->tree->idle.notify_all();
}

TaskScope::TaskScope() : node_(std::make_shared<Node>(std::make_shared<Tree>(), nullptr)) {}

TaskScope::TaskScope(TaskScope& parent) : node_(std::make_shared<Node>(parent.node_->tree, parent.node_)) {
  std::lock_guard lock(node_->tree->mu);
  node_->cancelled = parent.node_->cancelled;
  parent.node_->children.push_back(node_.get());
}

// As ~TaskEntry: only a failing lock or allocation throws.
// NOLINTNEXTLINE(bugprone-exception-escape)
TaskScope::~TaskScope() { cancel(); }

bool TaskScope::spawn(const asio::any_io_executor& ex, Task<void> task) {
  auto entry = std::make_shared<TaskEntry>(ex, node_);
  {
    std::lock_guard lock(node_->tree->mu);
    if (node_->cancelled) return false;
    entry->registered = true;
    node_->tasks.insert(entry.get());
    for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) ++n->running;
  }
  auto slot = entry->signal.slot();
  TaskDone done{entry};
  asio::co_spawn(ex, runScoped(std::move(entry), std::move(task)), asio::bind_cancellation_slot(slot, std::move(done)));
  return true;
}

void TaskScope::cancel() {
  std::vector<std::shared_ptr<TaskEntry>> entries;
  {
    std::lock_guard lock(node_->tree->mu);
    cancelLocked(*node_, entries);
    // Posted under the lock: a registered task's loop is alive until its tasks have left, and
    // they leave under this lock.
    for (auto& e : entries) {
      asio::post(e->ex, [e] {
        if (!e->ended.load(std::memory_order_acquire)) e->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }
}

bool TaskScope::cancelled() const {
  std::lock_guard lock(node_->tree->mu);
  return node_->cancelled;
}

std::size_t TaskScope::running() const {
  std::lock_guard lock(node_->tree->mu);
  return node_->running;
}

Task<void> TaskScope::wait() {
  // The scope object may go while this waits; its node stays.
  std::shared_ptr<Node> node = node_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto w = std::make_shared<Waiter>(ex);
    {
      std::lock_guard lock(node->tree->mu);
      if (node->running == 0) co_return;
      node->waiters.push_back(w);
    }
    // Leaves the list however the wait ends (woken, cancelled, the frame destroyed).
    struct Unlist {
      Node& n;
      Waiter* w;
      ~Unlist() {
        std::lock_guard lock(n.tree->mu);
        auto& v = n.waiters;
        v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& p) { return p.get() == w; }), v.end());
      }
    } unlist{*node, w.get()};
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void TaskScope::join() {
  std::unique_lock lock(node_->tree->mu);
  node_->tree->idle.wait(lock, [this] { return node_->running == 0; });
}

bool TaskScope::joinFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(node_->tree->mu);
  return node_->tree->idle.wait_for(lock, limit, [this] { return node_->running == 0; });
}

}  // namespace varkel::base
