#include "platform/Terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace {

bool Canonical(int fd) {
  struct termios t {};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Runs body in a child whose standard input is the slave end of a fresh terminal; returns
// the child's wait status and whether the terminal is back in line mode afterwards.
struct PtyRun {
  int status = 0;
  bool canonicalAfter = false;
};

PtyRun RunOnTerminal(const std::function<void(int slave)>& body) {
  int master = -1, slave = -1;
  PtyRun run;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty";
    return run;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDIN_FILENO);
    body(slave);
    ::_exit(0);
  }
  ::waitpid(pid, &run.status, 0);
  run.canonicalAfter = Canonical(slave);
  ::close(master);
  ::close(slave);
  return run;
}

}  // namespace

TEST(Terminal, SingleKeysAndLinesSwitchTheTerminalAndEveryExitRestoresIt) {
  // The switches themselves; the child reports a wrong mode through its exit code.
  PtyRun run = RunOnTerminal([](int slave) {
    if (!qb::platform::BeginSingleKeys() || Canonical(slave)) ::_exit(1);
    {
      qb::platform::ScopedLineInput line;
      if (!Canonical(slave)) ::_exit(2);
    }
    if (Canonical(slave)) ::_exit(3);
    qb::platform::EndSingleKeys();
    if (!Canonical(slave)) ::_exit(4);
    ::_exit(0);
  });
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;

  // exit() without an explicit restore.
  run = RunOnTerminal([](int) {
    qb::platform::BeginSingleKeys();
    std::exit(0);
  });
  EXPECT_TRUE(run.canonicalAfter);

  // _exit after RestoreTerminal, as a process that must end at once does.
  run = RunOnTerminal([](int) {
    qb::platform::BeginSingleKeys();
    qb::platform::RestoreTerminal();
    ::_exit(0);
  });
  EXPECT_TRUE(run.canonicalAfter);

  // A termination signal.
  run = RunOnTerminal([](int) {
    qb::platform::BeginSingleKeys();
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM);
  EXPECT_TRUE(run.canonicalAfter);
}

TEST(Terminal, InputThatIsNoTerminalIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::_exit(qb::platform::BeginSingleKeys() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
