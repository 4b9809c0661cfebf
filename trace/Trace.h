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

// Writes one line. Returns 0 when filtered out, -1 when the log file could not be opened,
// otherwise the length of the line in characters, prefix included.
int tbdprintf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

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

