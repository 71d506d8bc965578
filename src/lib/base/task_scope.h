// Background coroutines with an owner. A TaskScope starts coroutines that belong to it, can ask
// all of them to stop, and can wait until all of them have ended: the service's scope, a
// session's, a connection's. Nothing that runs in the background is spawned without one, so
// stopping an owner stops what it started and nothing is left parked on a loop.
//
// Stopping is Asio cancellation: every task has a cancellation signal of its own, and cancel()
// emits a terminal cancellation on the task's executor. The operation the task awaits (a timer, a
// socket, a TcpConn read or write, a Signal, an AsyncMutex) ends with operation_aborted, and the
// task's next co_await throws, which ends the task; its destructors run as usual. A task waiting
// on work that cannot be cancelled (a job on the blocking pool) ends at its first co_await after
// that work returns.
//
// Threading: spawn, cancel, cancelled, running and join may be called from any thread. A task's
// executor must run one handler at a time (an io_context run by one thread, or a strand): its
// cancellation is delivered there. join() blocks the calling thread, so it must not be called on
// a thread that runs one of the scope's tasks; a coroutine awaits wait() instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "lib/base/conn.h"
#include "lib/base/namespace.h"

namespace varkel::base {

class TaskScope {
 public:
  TaskScope();
  // A scope inside parent: cancelled when the parent is (created cancelled when the parent
  // already is), and its tasks count as the parent's in running, wait and join. Cancelling the
  // child leaves the parent alone. Either object may be destroyed first.
  explicit TaskScope(TaskScope& parent);
  // Cancels the tasks still running; does not wait for them. A task must therefore own (share)
  // what it uses, or its owner waits for it before letting go of what the task borrows.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a failing lock or allocation throws.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts task on ex as a task of this scope; it leaves the scope when it ends, however it ends
  // (returned, threw, cancelled, or its loop was destroyed). Once the scope is cancelled nothing
  // new starts: spawn then destroys the task unstarted and returns false. When called on ex's own
  // thread the task may run up to its first suspension before spawn returns. The task must not
  // borrow from a temporary: a coroutine lambda's captures live in the lambda object, which has to
  // outlive the task (a named function taking its inputs by value does not have the problem).
  bool spawn(const asio::any_io_executor& ex, Task<void> task);

  // Asks every task of the scope and of its children to stop, and closes the scope to new tasks.
  // Returns at once; safe to call more than once.
  void cancel();
  bool cancelled() const;

  // Tasks of this scope and its children that have not ended yet.
  std::size_t running() const;

  // Completes once no task of the scope (or its children) is running; at once when none is.
  Task<void> wait();
  // The same for a thread that is not one of the tasks' loops.
  void join();
  // join() bounded by limit: false when tasks were still running at the limit.
  bool joinFor(std::chrono::steady_clock::duration limit);

  struct Node;

 private:
  std::shared_ptr<Node> node_;
};

}  // namespace varkel::base
