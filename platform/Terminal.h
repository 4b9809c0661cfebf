// The terminal of a program run by hand. GuardTerminal keeps the terminal's own settings and
// puts them back at every exit, whatever changed them meanwhile (single-key reads, a crash
// in the middle of one): at exit(), through RestoreTerminal before an _exit, and on SIGINT,
// SIGTERM, SIGHUP and SIGQUIT while their action is the default one (the signal then takes
// its course). Nothing changes when standard input is not a terminal. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Sync.h"

namespace qb::platform {

// Keeps the settings of the terminal on standard input; false when it is no terminal.
bool GuardTerminal();
// Puts the kept settings back; async-signal-safe, harmless when nothing was kept.
void RestoreTerminal();

// Waits for a whole line of standard input (a terminal reads it in its own line mode, with
// echo) or for stop. Line ends before the first other byte are skipped; the line is returned
// without its end and cut to maxBytes. False at the end of the input, on stop or on an error.
bool ReadConsoleLine(Event& stop, size_t maxBytes, std::string& line);

}  // namespace qb::platform
