// Reading the console of a program that runs in a terminal or with redirected input.
// Thread-safe, though only one thread should read the console at a time.
#pragma once

#include "platform/Sync.h"

namespace qb::platform {

constexpr int kConsoleEnd = -1;      // the input ended or cannot be read
constexpr int kConsoleStopped = -2;  // stop was set before a byte arrived

// Waits for one byte of standard input or for stop, whichever comes first, and returns the
// byte (0-255), kConsoleEnd or kConsoleStopped. A terminal gives each key at once, without
// echo, while the call waits, and is put back as it was before the call returns. A set stop
// is not consumed.
int ReadConsoleByte(Event& stop);

}  // namespace qb::platform
