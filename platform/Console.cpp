#include "platform/Console.h"

#include <unistd.h>

#include <cerrno>

#include "platform/File.h"

namespace qb::platform {

int ReadConsoleByte(Event& stop) {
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
