/*
 * Reads keys and lines from standard input while also waiting on a stop event, and switches the
 * terminal's mode only for the length of each read. Signals reach the event through a global
 * pointer, since a handler takes no argument of its own. Separately, one guarded copy of the
 * terminal settings serves the exit and signal paths, which put it back without taking a lock.
 */
#include "platform/Console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "platform/File.h"

namespace qb::platform {

namespace {

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::mutex g_guardLock;  // guards the first GuardTerminal
termios g_guarded{};     // written once, before g_guardedValid is set
std::atomic<bool> g_guardedValid{false};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<Event*> g_stopOnSignal{nullptr};

void OnStopSignal(int) {
  // The handler may interrupt code between a failed call and its look at errno.
  const int savedErrno = errno;
  if (Event* stop = g_stopOnSignal.load()) stop->Set();  // a poll and a write: signal-safe
  errno = savedErrno;
}

// The signal stays blocked while its handler runs, so the raised one is delivered on return and
// then meets the default action.
void OnRestoreSignal(int sig) {
  RestoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A terminal on standard input gives single keys (no line editing, no echo) or whole echoed
// lines while this lives, and is put back as it was afterwards.
class TerminalMode {
 public:
  enum Kind { kSingleKeys, kLines };

  explicit TerminalMode(Kind kind) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios mode = m_saved;
    if (kind == kSingleKeys) {
      mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
    } else {
      // Line mode starts from the guarded settings when there are some, so changes left behind by
      // an earlier reader don't carry into it.
      if (g_guardedValid) mode = g_guarded;
      mode.c_lflag |= ICANON | ECHO;
    }
    m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
  }
  ~TerminalMode() {
    if (m_active) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  termios m_saved{};
  bool m_active = false;
};

// The next byte of standard input: the byte (0-255), kConsoleEnd or kConsoleStopped.
int ReadInputByte(Event& stop) {
  ReadableFd input(STDIN_FILENO);
  for (;;) {
    const int ready = WaitAny({&stop, &input}, kInfinite);
    if (ready == 0) return kConsoleStopped;
    if (ready != 1) return kConsoleEnd;
    unsigned char byte = 0;
    const ssize_t n = ReadSome(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    // On a non-blocking input the byte can be gone by the time of the read; that is not the end,
    // so wait again.
    if (n < 0 && errno == EAGAIN) continue;
    return kConsoleEnd;
  }
}

}  // namespace

int ReadConsoleByte(Event& stop) {
  TerminalMode keys(TerminalMode::kSingleKeys);
  return ReadInputByte(stop);
}

bool ReadConsoleLine(Event& stop, size_t maxBytes, std::string& line) {
  TerminalMode lines(TerminalMode::kLines);
  line.clear();
  bool started = false;
  for (;;) {
    const int byte = ReadInputByte(stop);
    if (byte < 0) return false;
    if (byte == '\n' || byte == '\r') {
      if (started) return true;
      // Skipping empty line ends also handles "\r\n": the '\r' ends one line and the next call
      // drops the '\n'.
      continue;
    }
    started = true;
    // Bytes over the limit are read and dropped, so the next call starts at a new line: with
    // maxBytes 3, "abcde" gives "abc".
    if (line.size() < maxBytes) line += static_cast<char>(byte);
  }
}

StopSignals::StopSignals(Event& stop) {
  // Set before the handlers go in, and cleared only after they are out, so a signal in between
  // finds its event.
  g_stopOnSignal = &stop;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &m_previous[i]);
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &m_previous[i], nullptr);
  g_stopOnSignal = nullptr;
}

bool GuardTerminal() {
  std::lock_guard lock(g_guardLock);
  if (g_guardedValid) return true;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_guarded) != 0) return false;
  // Set only after the settings are complete, because RestoreTerminal checks this flag without the
  // lock.
  g_guardedValid = true;
  std::atexit(RestoreTerminal);
  for (int sig : kRestoreSignals) {
    struct sigaction old {};
    // A signal that is ignored or already has a handler, such as one from StopSignals, keeps its
    // action.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnRestoreSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  return true;
}

void RestoreTerminal() {
  if (g_guardedValid.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_guarded);
}

}  // namespace qb::platform
