// The trace library: levelled, categorised lines to a rolling UTF-8 log file, standard
// error (the debugger sink) and a callback. Every function may be called from any thread.
#pragma once

#include <cstdint>

// Trace code: level in bits 0-15, category index in bits 16-31.
constexpr int TB_DISABLED = 0;
constexpr int TB_INFO = 1;
constexpr int TB_WARN = 2;
constexpr int TB_ERROR = 3;
constexpr int TbCode(int level, int category) { return (category << 16) | (level & 0xFFFF); }

// The category "Verbose" of per-step detail lines. It starts switched off (state 0); a
// program that wants the detail sets its state. Registered on first use.
int tbdVerboseCategory();
// Trace code of a detail line: INFO in the category "Verbose".
inline int TbVerbose() { return TbCode(TB_INFO, tbdVerboseCategory()); }
// Whether detail lines pass, for callers that would otherwise build their arguments for nothing.
bool tbdVerboseOn();

using TbdOutputCallback = void (*)(int level, const char* line);

// Writes one line. Control characters of the formatted text (all but its final line end)
// are escaped as "\n", "\r" or "\xNN", so no text can end the line or forge another. Returns
// 0 when filtered out or left out of its owner's budget, -1 when the log file could not be
// opened, otherwise the length of the line in characters, prefix included.
int tbdprintf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lines one owner may write a minute unless tbdSetOwnerLineBudget says otherwise.
constexpr int kTbdDefaultOwnerLinesPerMinute = 300;
// The lines traced on a thread while a CTbdLineOwner lives there are charged to its owner
// (a local user's uid, for the lines its connections cause): past lines in one period they
// are left out and counted, and the count is traced (WARN) with the first line after the
// period. lines 0 or less: no bound.
void tbdSetOwnerLineBudget(int lines, uint32_t periodMs = 60000);
class CTbdLineOwner {
 public:
  // owner -1 charges no one (for a nested scope of the service's own lines).
  explicit CTbdLineOwner(int64_t owner);
  ~CTbdLineOwner();
  CTbdLineOwner(const CTbdLineOwner&) = delete;
  CTbdLineOwner& operator=(const CTbdLineOwner&) = delete;

 private:
  int64_t m_previous;
};

void tbdSetDebugLevel(int level);
// Directs file output to path (nullptr switches it off and closes the file).
void tbdSetOutputFile(const char* path, int deleteFirst, uint64_t maxBytes);
// Non-zero starts the flush thread (closing the log every 5000 ms); zero stops it.
void tbdSetBuffering(int on);
void tbdSetOutputCallback(TbdOutputCallback callback);
void tbdSetOutputDebugStringLevel(int level);
int tbdRegisterCategory(const char* name);
int tbdGetCategoryCount();
const char* tbdGetCategoryName(int category);
int tbdGetCategoryState(int category);
void tbdSetCategoryState(int category, int state);
int tbdGetLastRetval();
void tbdShowLastError(const char* what, int error);

// The output stage for one finished line of length bytes.
int tbdWriteLine(int level, int category, const char* line, int length, int fileSkip, int result);
// Closes the log file; with copyTo, copies it there first; rolls it when over the limit.
void tbdCloseOutputFile(const char* copyTo);
// The system's message text for an error number, in a process-wide buffer.
const char* tbdFormatSystemMessage(int error);

