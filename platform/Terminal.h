// The terminal of a program run by hand: single keys without Enter and without echo, and back
// to whole echoed lines for a question. The terminal's own settings come back at every exit:
// when single keys end, at exit(), through RestoreTerminal before an _exit, and on SIGINT,
// SIGTERM, SIGHUP and SIGQUIT while their action is the default one (the signal then takes its
// course). Nothing changes when standard input is not a terminal. Thread-safe.
#pragma once

namespace qb::platform {

// Switches standard input to single keys; false when it is no terminal or refuses.
bool BeginSingleKeys();
// Puts the terminal's own settings back; async-signal-safe, harmless when nothing changed.
void RestoreTerminal();
// RestoreTerminal, and no more restoring later.
void EndSingleKeys();

// Whole echoed lines while the object lives, single keys again after it (when they were on).
class ScopedLineInput {
 public:
  ScopedLineInput();
  ~ScopedLineInput();
  ScopedLineInput(const ScopedLineInput&) = delete;
  ScopedLineInput& operator=(const ScopedLineInput&) = delete;

 private:
  bool m_wasSingleKeys;
};

}  // namespace qb::platform
