#include "platform/Console.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

bool Canonical(int fd) {
  struct termios t {};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

void MakeRaw(int fd) {
  struct termios t {};
  ::tcgetattr(fd, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  ::tcsetattr(fd, TCSANOW, &t);
}

struct PtyRun {
  int status = 0;
  bool canonicalAfter = false;
};

// Runs body in a child whose standard input is the slave end of a fresh terminal in line
// mode; returns how the child ended and whether the terminal is in line mode afterwards.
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

TEST(Console, EveryExitPutsTheGuardedSettingsBack) {
  // exit() with the terminal left in single keys.
  PtyRun run = RunOnTerminal([](int slave) {
    if (!qb::platform::GuardTerminal()) ::_exit(1);
    MakeRaw(slave);
    std::exit(0);
  });
  EXPECT_TRUE(run.canonicalAfter);

  // _exit after RestoreTerminal, as a process that must end at once does.
  run = RunOnTerminal([](int slave) {
    qb::platform::GuardTerminal();
    MakeRaw(slave);
    qb::platform::RestoreTerminal();
    ::_exit(0);
  });
  EXPECT_TRUE(run.canonicalAfter);

  // A termination signal still ends the process.
  run = RunOnTerminal([](int slave) {
    qb::platform::GuardTerminal();
    MakeRaw(slave);
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << run.status;
  EXPECT_TRUE(run.canonicalAfter);

  // Without the guard nothing puts the settings back (the check above is not vacuous).
  run = RunOnTerminal([](int slave) {
    MakeRaw(slave);
    ::_exit(0);
  });
  EXPECT_FALSE(run.canonicalAfter);
}

TEST(Console, StopSignalsSetTheStopEventWhileTheyLiveAndEndTheProcessAfter) {
  pid_t pid = ::fork();
  if (pid == 0) {
    qb::platform::Event stop(true);
    {
      qb::platform::StopSignals signals(stop);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        stop.Reset();
        ::raise(sig);
        if (!stop.IsSet()) ::_exit(1);
      }
    }
    ::raise(SIGTERM);
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Console, InputThatIsNoTerminalIsNotGuarded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::_exit(qb::platform::GuardTerminal() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Console, ALineSkipsLeadingLineEndsIsCutAndEndsOnStopOrEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedIn = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  const std::string input = "\n\r\n12345\r\nsecond\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));

  qb::platform::Event stop(true);
  std::string line;
  EXPECT_TRUE(qb::platform::ReadConsoleLine(stop, 3, line));
  EXPECT_EQ(line, "123");
  EXPECT_TRUE(qb::platform::ReadConsoleLine(stop, 128, line));
  EXPECT_EQ(line, "second");

  std::thread setter([&] { stop.Set(); });
  EXPECT_FALSE(qb::platform::ReadConsoleLine(stop, 128, line));
  setter.join();

  stop.Reset();
  ::close(fds[1]);
  EXPECT_FALSE(qb::platform::ReadConsoleLine(stop, 128, line));

  ::dup2(savedIn, STDIN_FILENO);
  ::close(savedIn);
  ::close(fds[0]);
}
