#include "platform/Console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/File.h"

namespace qb::platform {

namespace {
// A terminal on standard input delivers each key at once and without echo while this lives.
class SingleKeyMode {
 public:
  SingleKeyMode() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios raw = m_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~SingleKeyMode() {
    if (m_active) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
  }
  SingleKeyMode(const SingleKeyMode&) = delete;
  SingleKeyMode& operator=(const SingleKeyMode&) = delete;

 private:
  termios m_saved{};
  bool m_active = false;
};
}  // namespace

int ReadConsoleByte(Event& stop) {
  SingleKeyMode keys;
  ReadableFd input(STDIN_FILENO);
  for (;;) {
    const int ready = WaitAny({&stop, &input}, kInfinite);
    if (ready == 0) return kConsoleStopped;
    if (ready != 1) return kConsoleEnd;
    unsigned char byte = 0;
    const ssize_t n = ReadSome(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EAGAIN) continue;
    return kConsoleEnd;
  }
}

}  // namespace qb::platform
