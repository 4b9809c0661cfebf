#include "platform/Terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qb::platform {

namespace {

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::mutex g_lock;       // guards the changes below
struct termios g_saved;  // the terminal's own settings; written before g_saved_valid
std::atomic<bool> g_savedValid{false};
std::atomic<bool> g_singleKeys{false};

void OnRestoreSignal(int sig) {
  RestoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallRestoreHandlers() {
  static bool installed = false;  // guarded by g_lock
  if (installed) return;
  installed = true;
  std::atexit(RestoreTerminal);
  for (int sig : kRestoreSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnRestoreSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

bool ApplySingleKeys() {
  struct termios raw = g_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

}  // namespace

bool BeginSingleKeys() {
  std::lock_guard lock(g_lock);
  if (g_singleKeys) return true;
  if (!::isatty(STDIN_FILENO)) return false;
  if (!g_savedValid) {
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
    g_savedValid = true;
  }
  InstallRestoreHandlers();
  if (!ApplySingleKeys()) return false;
  g_singleKeys = true;
  return true;
}

void RestoreTerminal() {
  if (g_savedValid.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

void EndSingleKeys() {
  std::lock_guard lock(g_lock);
  RestoreTerminal();
  g_singleKeys = false;
  g_savedValid = false;
}

ScopedLineInput::ScopedLineInput() {
  std::lock_guard lock(g_lock);
  m_wasSingleKeys = g_singleKeys;
  if (m_wasSingleKeys) RestoreTerminal();
}

ScopedLineInput::~ScopedLineInput() {
  std::lock_guard lock(g_lock);
  if (m_wasSingleKeys && g_singleKeys) ApplySingleKeys();
}

}  // namespace qb::platform
