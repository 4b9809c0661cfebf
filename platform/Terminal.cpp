/*
 * Keeps one copy of the terminal's settings and writes it back at exit or on a signal, and reads
 * lines from standard input under a wait that an event can end. GuardTerminal fills the copy, then
 * sets a flag; RestoreTerminal and the line reader use the copy only once that flag is set. A line
 * read changes the mode for its own duration and then puts back what it found.
 */
#include "platform/Terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/File.h"

namespace qb::platform {

namespace {

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::mutex g_lock;       // guards the first GuardTerminal
struct termios g_saved;  // written once, before g_savedValid is set
std::atomic<bool> g_savedValid{false};

// Raising the signal again under the default action makes the process end by that signal, as its
// parent would see it without this handler.
void OnRestoreSignal(int sig) {
  RestoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Standard input as something WaitAny can wait on; it owns no descriptor.
class StandardInput : public Waitable {
 public:
  StandardInput() { m_fd = STDIN_FILENO; }
  bool TryAcquire() override { return true; }
};

// The settings of a line-mode read: the kept ones, else the current ones, with line editing
// and echo on.
class LineMode {
 public:
  LineMode() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &m_before) != 0) return;
    struct termios lines = g_savedValid ? g_saved : m_before;
    lines.c_lflag |= ICANON | ECHO;
    m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &lines) == 0;
  }
  ~LineMode() {
    if (m_active) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_before);
  }
  LineMode(const LineMode&) = delete;
  LineMode& operator=(const LineMode&) = delete;

 private:
  struct termios m_before {};
  bool m_active = false;
};

}  // namespace

bool GuardTerminal() {
  std::lock_guard lock(g_lock);
  if (g_savedValid) return true;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
  // Set before the exit function and the handlers exist, since both read g_saved without the lock.
  g_savedValid = true;
  std::atexit(RestoreTerminal);
  for (int sig : kRestoreSignals) {
    struct sigaction old {};
    // A signal that is ignored or already handled keeps its action.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnRestoreSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  return true;
}

void RestoreTerminal() {
  if (g_savedValid.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

bool ReadConsoleLine(Event& stop, size_t maxBytes, std::string& line) {
  LineMode lines;
  StandardInput input;
  line.clear();
  bool started = false;
  for (;;) {
    const int ready = WaitAny({&stop, &input}, kInfinite);
    if (ready != 1) return false;
    char byte = 0;
    const ssize_t n = ReadSome(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EAGAIN) continue;
    if (n != 1) return false;
    // After "\r\n" the '\n' stays unread, and the next call skips it as a leading line end.
    if (byte == '\n' || byte == '\r') {
      if (started) return true;
      continue;
    }
    started = true;
    // Excess bytes are read and dropped: with maxBytes 3, "abcdef" gives "abc" and leaves no rest
    // for the next call.
    if (line.size() < maxBytes) line += byte;
  }
}

}  // namespace qb::platform
