/*
 * Runs a program with its standard streams on pipes and gathers what it prints. Start creates the
 * pipes, spawns the child and begins one Collect thread for output and one for errors, which
 * append under m_lock. Write and CloseInput feed the child, and Wait reaps it and joins the
 * readers, after which Output and Errors are complete.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/WaitUntil.h"

namespace qb::test {

// The child must be gone before the joins: a reader ends at end of file, which comes when the
// write end of its pipe is closed.
ChildProcess::~ChildProcess() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  CloseInput();
  for (std::thread& t : m_readers) t.join();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptors 0, 1 and 2. The pipe ends themselves keep the flag,
  // so the child does not hold spare copies that would delay end of file.
  posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string variable = *e;
    // The name keeps its "=", so a given "HOME=/tmp" replaces "HOME=/root" but "HOMEDIR=/x" does
    // not.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : env) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) variables.push_back(variable);
  }
  variables.insert(variables.end(), env.begin(), env.end());
  // Pointers are taken only once variables is complete, because a growing vector would move its
  // strings.
  std::vector<char*> envp;
  for (const std::string& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  m_input = in[1];
  // Started even when the spawn failed. The write ends are closed by then, so the readers meet end
  // of file and close their descriptors.
  m_readers.emplace_back(&ChildProcess::Collect, this, out[0], &m_output);
  m_readers.emplace_back(&ChildProcess::Collect, this, err[0], &m_errors);
  if (rc != 0) {
    m_pid = -1;
    CloseInput();
    return false;
  }
  return true;
}

void ChildProcess::Collect(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked for the append only, so Output never waits for a silent child.
    std::lock_guard lock(m_lock);
    into->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

bool ChildProcess::Write(const std::string& text) {
  size_t done = 0;
  // A pipe may take only part of the text, so the rest is written in turn.
  while (m_input >= 0 && done < text.size()) {
    ssize_t n = ::write(m_input, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == text.size();
}

void ChildProcess::CloseInput() {
  if (m_input >= 0) ::close(m_input);
  m_input = -1;
}

int ChildProcess::Wait(int ms) {
  if (m_pid <= 0) return -1;
  int status = 0;
  bool ended = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, ms);
  if (!ended) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  // The process is reaped and its number may be reused, so the destructor must not signal it.
  m_pid = -1;
  CloseInput();
  for (std::thread& t : m_readers) t.join();
  m_readers.clear();
  if (!ended) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGSEGV (11) gives 139.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(m_lock);
  return m_output;
}

std::string ChildProcess::Errors() const {
  std::lock_guard lock(m_lock);
  return m_errors;
}

}  // namespace qb::test
