// The console of a program that runs in a terminal or with redirected input: single keys,
// whole lines, and the terminal's own settings put back at every exit.
//
// GuardTerminal keeps the settings of the terminal on standard input and puts them back
// whatever changed them meanwhile (a single-key read cut short, say): at exit(), through
// RestoreTerminal before an _exit, and on SIGINT, SIGTERM, SIGHUP and SIGQUIT while their
// action is the default one (the signal then takes its course). Nothing changes when standard
// input is not a terminal.
//
// Thread-safe, though only one thread should read the console at a time.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

#include "platform/Sync.h"

namespace qb::platform {

constexpr int kConsoleEnd = -1;      // the input ended or cannot be read
constexpr int kConsoleStopped = -2;  // stop was set before a byte arrived

// Waits for one byte of standard input or for stop, whichever comes first, and returns the
// byte (0-255), kConsoleEnd or kConsoleStopped. A terminal gives each key at once, without
// echo, while the call waits, and is put back as it was before the call returns. A set stop
// is not consumed.
int ReadConsoleByte(Event& stop);

// Waits for a whole line of standard input (a terminal reads it in its own line mode, with
// echo) or for stop. Line ends before the first other byte are skipped; the line is returned
// without its end and cut to maxBytes. False at the end of the input, on stop or on an error.
bool ReadConsoleLine(Event& stop, size_t maxBytes, std::string& line);

// While it lives, SIGINT, SIGTERM and SIGHUP (a closed terminal, the end of a desktop session)
// set stop instead of ending the process, so a program given one stops the way its own stop
// key or command stops it; the actions before are put back after. One at a time in a process.
class StopSignals {
 public:
  explicit StopSignals(Event& stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction m_previous[3] = {};
};

// Keeps the settings of the terminal on standard input; false when it is no terminal.
bool GuardTerminal();
// Puts the kept settings back; async-signal-safe, harmless when nothing was kept.
void RestoreTerminal();

}  // namespace qb::platform
