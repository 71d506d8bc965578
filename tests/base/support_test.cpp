// The process helpers other tests lean on: exit statuses, signals, captured output.
#include <gtest/gtest.h>

#include "tests/support/support.h"

using namespace varkel::testing;
using namespace std::chrono_literals;

TEST(Process, ReportsExitStatusSignalAndOutput) {
  auto p = Process::start({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(p.wait(5s), 3);
  EXPECT_NE(p.output().find("out"), std::string::npos);
  EXPECT_NE(p.output().find("err"), std::string::npos);

  // The child sleeps for 30 seconds, so the 100ms wait gives up with -1 while it still runs. Once
  // stopped it reports 128 + 15 = 143, the shell convention for a process ended by SIGTERM (15).
  auto q = Process::start({"/bin/sleep", "30"});
  EXPECT_TRUE(q.running());
  EXPECT_EQ(q.wait(100ms), -1);
  EXPECT_EQ(q.stop(), 128 + 15);

  auto e = Process::start({"/bin/sh", "-c", "printf %s \"$VARKEL_X\""}, {{"VARKEL_X", "v1"}});
  EXPECT_EQ(e.wait(5s), 0);
  EXPECT_EQ(e.output(), "v1");
}

TEST(Ports, FreePortIsUnusedAndWaitSeesListener) {
  auto port = free_port();
  // Nothing listens yet, so this probe must fail. The later one gets 10s because Python has to
  // start before it can bind.
  EXPECT_FALSE(wait_for_port(port, 100ms));
  TempDir dir;
  auto p = Process::start({"/usr/bin/python3", "-c",
                           "import socket,time;s=socket.socket();s.bind(('127.0.0.1'," + std::to_string(port) +
                               "));s.listen();time.sleep(30)"});
  EXPECT_TRUE(wait_for_port(port, 10s));
  p.stop();
}
