// The process's last words: when it dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT, a
// handler on an alternate signal stack writes a crash report with async-signal-safe calls
// only (signal, code, fault address, sender, registers, backtrace and the memory map), then
// lets the signal end the process as it would have without the handler. The report holds no
// memory contents of the process, so no secret reaches it.
#pragma once

#include <signal.h>

#include <string>

namespace qb::platform {

// An alternate signal stack for the calling thread while the object lives, so that the
// crash handler can run after a stack overflow. Leaves a stack that is already set alone.
// Not thread-safe: it belongs to the thread that built it.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* m_stack = nullptr;  // owned mapping, set only when this object installed it
  size_t m_size = 0;
};

// Installs the crash handler for its lifetime and puts the earlier actions back when it
// goes. At most one exists at a time in a process (a second one installs nothing). The
// paths may be changed from any thread at any time.
class CrashHandler {
 public:
  CrashHandler();
  ~CrashHandler();
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  // False when another handler object was alive, or an action could not be installed.
  bool IsInstalled() const { return m_installed; }

  // The report is written to dumpPath: any file there is removed and the report created
  // anew (0600, never through a link). When donePath is not empty, an empty file is made
  // there once the report is complete; it is removed before the report is begun.
  static void SetPaths(const std::string& dumpPath, const std::string& donePath);

 private:
  bool m_owner = false;      // this object holds the process's one handler
  bool m_installed = false;
  ThreadSignalStack m_stack;
  struct sigaction m_previous[5] = {};
};

}  // namespace qb::platform
