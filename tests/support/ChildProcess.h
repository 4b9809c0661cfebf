// A program run by a test as a child process, its standard input, output and error on pipes.
// Output is collected by two reader threads, so the child never blocks on a full pipe.
// One test thread drives it; Output and Errors may be read while it runs.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills the child (SIGKILL) when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with argv and this process's environment, where each "NAME=value"
  // of env replaces or adds a variable. With an input descriptor, standard input is that
  // descriptor (a terminal, say) instead of a pipe that Write feeds.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             int input = -1);
  bool Write(const std::string& text);
  void CloseInput();
  // Waits up to ms for the exit: the exit code (0-255), 128 + the signal that ended it, or -1
  // when it did not end in time (it is killed then).
  int Wait(int ms = 30000);
  pid_t Pid() const { return m_pid; }

  std::string Output() const;
  std::string Errors() const;

 private:
  void Collect(int fd, std::string* into);

  pid_t m_pid = -1;
  int m_input = -1;
  mutable std::mutex m_lock;
  std::string m_output;  // guarded by m_lock
  std::string m_errors;  // guarded by m_lock
  std::vector<std::thread> m_readers;
};

}  // namespace qb::test
