#include "trace/Trace.h"
#include "trace/TraceRefusals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Printable.h"
#include "platform/Thread.h"
#include "trace/CTBCategoryTable.h"
#include "trace/TracePrefix.h"

namespace {

constexpr int kLineChars = 2000;                  // a line holds at most 1999 characters
constexpr size_t kLineBytes = kLineChars * 4;     // UTF-8 takes at most 4 bytes a character
constexpr const char* kLevelNames[] = {"DISABLED", "INFO", "WARN", "ERROR"};

// Process-wide state. Lock order: lineLock before fileLock. Neither is held while the
// debugger sink or the callback runs.
struct TraceState {
  std::recursive_mutex lineLock;  // guards the prefix figures, the repeat state and the names
  std::recursive_mutex fileLock;  // guards the file fields; lives as long as the process

  // guarded by lineLock (and fileLock while being changed)
  std::string logName;
  int64_t prevCpuTotal = 0;
  int32_t prevWallMs = 0;
  char lastText[kLineBytes + 1] = {};
  int repeatCount = -1;

  // guarded by fileLock
  std::string logPath;
  std::string rollPath;
  uint64_t sizeLimit = 0;
  bool deleteFirst = false;
  int fd = -1;
  bool reentry = false;

  std::atomic<bool> fileEnabled{false};
  std::atomic<bool> fileLockExists{false};
  std::atomic<int> debuggerLevel{0};
  std::atomic<TbdOutputCallback> callback{nullptr};
  std::atomic<int> lastResult{0};
  std::atomic<bool> bufferThreadRunning{false};

  // The flush thread; guarded by threadLock.
  std::mutex threadLock;
  std::condition_variable threadWake;
  std::thread* bufferThread = nullptr;
  bool stopFlag = false;
  bool threadEnded = false;

  char systemMessage[512] = {};

  // The lines of each owner in its current period; guarded by ownerLock.
  struct OwnerPeriod {
    uint64_t startMs = 0;
    int lines = 0;
    int leftOut = 0;
    int refusals = 0;
    int refusalsLeftOut = 0;
    std::unordered_set<uint64_t> refusedPaths;  // hashes of the paths whose refusals were written
    int unwrittenPathRefusals = 0;              // refusals left out whose path was never written
  };
  std::mutex ownerLock;
  std::map<int64_t, OwnerPeriod> owners;
  std::atomic<bool> anyOwners{false};  // owners is not empty; read without the lock
  std::atomic<int> ownerBudget{kTbdDefaultOwnerLinesPerMinute};
  std::atomic<int> ownerRefusalBudget{kTbdDefaultOwnerRefusalsPerMinute};
  std::atomic<uint32_t> ownerPeriodMs{60000};
};

// The owner the lines of this thread are charged to; -1 for none.
// Static TLS: the library is also loaded into file managers, and unloaded again.
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_lineOwner = -1;
// Whether the lines of this thread record a refused request, and of which path (a hash).
__attribute__((tls_model("initial-exec"))) thread_local bool t_refusalLine = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_refusalHasPath = false;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_refusalPath = 0;

TraceState& S() {
  // Never destroyed: threads and static destructors may trace until the process ends.
  static TraceState* state = new TraceState();
  return *state;
}

void ToDebugger(const char* text) { std::fputs(text, stderr); }

// Characters of a UTF-8 text (bytes that do not continue a sequence).
int CharCount(const char* s, size_t bytes) {
  int n = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Places text at pos when it fits, else nothing; returns the new position.
size_t PutText(char* buf, size_t pos, const char* text) {
  size_t len = std::strlen(text);
  if (pos + len >= kLineBytes || CharCount(buf, pos) + CharCount(text, len) > kLineChars - 1) {
    return pos;
  }
  std::memcpy(buf + pos, text, len + 1);
  return pos + len;
}

// Closes the file when open, copies it to copyTo (open or not) and rolls it when it was
// open and over the limit; fileLock is held.
void CloseLocked(TraceState& s, const char* copyTo) {
  const bool wasOpen = s.fd >= 0;
  uint64_t size = 0;
  if (wasOpen) {
    struct stat st {};
    if (::fstat(s.fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
    ::close(s.fd);
    s.fd = -1;
  }
  if (copyTo && !s.logPath.empty()) {
    ::unlink(copyTo);
    std::string data;
    if (!qb::platform::ReadFileToString(s.logPath, data) ||
        !qb::platform::WriteFileAtomic(copyTo, data, 0600)) {
      ToDebugger("doh, could not copy extra log file\n");
    }
  }
  if (wasOpen && s.sizeLimit != 0 && size >= s.sizeLimit) {
    ::unlink(s.rollPath.c_str());
    if (::rename(s.logPath.c_str(), s.rollPath.c_str()) != 0) {
      ToDebugger("doh, could not roll log file\n");
    }
  }
}

void BufferThreadProc() {
  TraceState& s = S();
  std::unique_lock<std::mutex> hold(s.threadLock);
  // The first close comes a full period after the start, so a line written at once stays open.
  while (!s.threadWake.wait_for(hold, std::chrono::milliseconds(5000), [&] { return s.stopFlag; })) {
    hold.unlock();
    tbdCloseOutputFile(nullptr);
    hold.lock();
  }
  s.threadEnded = true;
  s.threadWake.notify_all();
}

}  // namespace

namespace {

void ToDebuggerSink(int level, int category, const char* line, int length) {
  const int debugLevel = S().debuggerLevel.load(std::memory_order_relaxed);
  if (debugLevel != 0 && level >= debugLevel && category != CTBCategoryTable::Instance().SkipIndex()) {
    std::fwrite(line, 1, static_cast<size_t>(length), stderr);
  }
}

// The file step of one line: result, or -1 when the file could not be opened.
int ToFileSink(const char* line, int length, int fileSkip, int result) {
  TraceState& s = S();
  if (!s.fileEnabled.load() || !s.fileLockExists.load()) return result;
  std::lock_guard<std::recursive_mutex> hold(s.fileLock);
  if (s.reentry || !s.fileEnabled.load()) return result;
  s.reentry = true;
  if (s.deleteFirst) {
    ::unlink(s.logPath.c_str());
    s.deleteFirst = false;
  }
  if (s.fd < 0) {
    s.fd = ::open(s.logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s.fd < 0 && errno == ENOENT) {
      s.fd = ::open(s.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (s.fd >= 0) qb::platform::WriteAll(s.fd, "\xEF\xBB\xBF", 3);
    }
  }
  if (s.fd >= 0) {
    const int skip = fileSkip < length ? fileSkip : length;
    qb::platform::WriteAll(s.fd, line + skip, static_cast<size_t>(length - skip));
    if (!s.bufferThreadRunning.load()) CloseLocked(s, nullptr);
  } else {
    result = -1;
  }
  s.reentry = false;
  return result;
}

void ToCallbackSink(int level, const char* line) {
  if (TbdOutputCallback cb = S().callback.load()) {
    try {
      cb(level, line);
    } catch (...) {
      ToDebugger("******* caught exception in outputcallback\n");
    }
  }
}

// What one owner's period left out: the owner, its other lines, its refusals and those of them
// whose path was never written.
struct LeftOut {
  int64_t owner;
  int lines;
  int refusals;
  int unwrittenPathRefusals;
};

// The kind of a line to charge: a refusal or not, and the refused path when it names one.
struct LineKind {
  bool refusal;
  bool hasPath;
  uint64_t path;
};

// Ends the periods that are over (what they left out goes to leftOut) and charges a line to
// owner (-1: none), to its refusal budget when it is a refusal: false when that budget is
// spent, unless the refusal is the first of its path in the period (within
// kTbdMostRefusedPathsPerPeriod paths past the budget).
bool ChargeOwner(TraceState& s, int64_t owner, const LineKind& kind, std::vector<LeftOut>& leftOut) {
  const bool refusal = kind.refusal;
  // The service's own lines pass without the lock while no owner has a period running.
  if (owner < 0 && !s.anyOwners.load(std::memory_order_relaxed)) return true;
  const uint64_t now = qb::platform::MonotonicMs();
  const int budget = refusal ? s.ownerRefusalBudget.load() : s.ownerBudget.load();
  const uint64_t periodMs = s.ownerPeriodMs.load();
  std::lock_guard<std::mutex> hold(s.ownerLock);
  for (auto it = s.owners.begin(); it != s.owners.end();) {
    if (now - it->second.startMs < periodMs) {
      ++it;
      continue;
    }
    if (it->second.leftOut > 0 || it->second.refusalsLeftOut > 0) {
      leftOut.push_back(LeftOut{it->first, it->second.leftOut, it->second.refusalsLeftOut,
                                it->second.unwrittenPathRefusals});
    }
    it = s.owners.erase(it);
  }
  if (owner < 0 || budget <= 0) {
    s.anyOwners = !s.owners.empty();
    return true;
  }
  TraceState::OwnerPeriod& period = s.owners.try_emplace(owner, TraceState::OwnerPeriod{now}).first->second;
  s.anyOwners = true;
  int& charged = refusal ? period.refusals : period.lines;
  if (!refusal || !kind.hasPath) {
    if (charged < budget) {
      ++charged;
      return true;
    }
    ++(refusal ? period.refusalsLeftOut : period.leftOut);
    return false;
  }
  auto& paths = period.refusedPaths;
  if (charged < budget) {
    ++charged;
    paths.insert(kind.path);
    return true;
  }
  const bool seen = paths.contains(kind.path);
  if (!seen && paths.size() < static_cast<size_t>(budget) + kTbdMostRefusedPathsPerPeriod) {
    paths.insert(kind.path);
    return true;
  }
  ++period.refusalsLeftOut;
  if (!seen) ++period.unwrittenPathRefusals;
  return false;
}

}  // namespace

CTbdLineOwner::CTbdLineOwner(int64_t owner) : m_previous(t_lineOwner) { t_lineOwner = owner; }

CTbdLineOwner::~CTbdLineOwner() { t_lineOwner = m_previous; }

void tbdSetOwnerLineBudget(int lines, uint32_t periodMs) {
  S().ownerBudget.store(lines);
  S().ownerPeriodMs.store(periodMs);
}

void tbdSetOwnerRefusalBudget(int refusals) { S().ownerRefusalBudget.store(refusals); }

CTbdRefusalLine::CTbdRefusalLine()
    : m_previous(t_refusalLine), m_previousHasPath(t_refusalHasPath), m_previousPath(t_refusalPath) {
  t_refusalLine = true;
  t_refusalHasPath = false;
}

CTbdRefusalLine::CTbdRefusalLine(std::string_view path) : CTbdRefusalLine() {
  t_refusalHasPath = true;
  t_refusalPath = std::hash<std::string_view>{}(path);
}

CTbdRefusalLine::~CTbdRefusalLine() {
  t_refusalLine = m_previous;
  t_refusalHasPath = m_previousHasPath;
  t_refusalPath = m_previousPath;
}

int tbdprintf(int code, const char* format, ...) {
  TraceState& s = S();
  s.lastResult.store(0, std::memory_order_relaxed);
  const int level = code & 0xFFFF;
  const int category = (code >> 16) & 0xFFFF;
  const int state = CTBCategoryTable::Instance().GetState(category);
  if (state == 0 || level < state) return 0;
  {
    std::vector<LeftOut> leftOut;
    const bool charged =
        ChargeOwner(s, t_lineOwner, LineKind{t_refusalLine, t_refusalHasPath, t_refusalPath}, leftOut);
    if (!leftOut.empty()) {
      // The counts are no owner's lines.
      CTbdLineOwner none(-1);
      for (const LeftOut& period : leftOut) {
        if (period.unwrittenPathRefusals == 0) {
          tbdprintf(TB_WARN, "tbdprintf: for uid %lld, %d lines and %d refusals were left out of one period\n",
                    static_cast<long long>(period.owner), period.lines, period.refusals);
        } else {
          tbdprintf(TB_WARN, "tbdprintf: for uid %lld, %d lines and %d refusals were left out of one period, "
                    "%d of those refusals of paths never written in it\n",
                    static_cast<long long>(period.owner), period.lines, period.refusals,
                    period.unwrittenPathRefusals);
        }
      }
    }
    if (!charged) return 0;
  }

  // Buffers of this call: a line traced by a sink (the callback) never touches them.
  char line[kLineBytes + 2];
  char text[kLineBytes];
  char notice[100];
  int noticeLen = 0;
  size_t pos = 0;
  int result = 0;
  try {
    {
      std::lock_guard<std::recursive_mutex> hold(s.lineLock);
      qb::platform::LocalTime t = qb::platform::LocalNow();
      const int64_t total = qb::platform::ProcessCpuMsCoarse();
      const int32_t wall = t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + t.millisecond;
      int32_t percent = 0;
      if (wall - s.prevWallMs > 0) {
        percent = static_cast<int32_t>((static_cast<uint32_t>(total) -
                                        static_cast<uint32_t>(s.prevCpuTotal)) * 100u) /
                  (wall - s.prevWallMs);
      }
      s.prevWallMs = wall;
      const char* levelName = level >= 0 && level <= 3 ? kLevelNames[level] : "";
      int n = FormatTracePrefix(line, kLineBytes,
                                TracePrefixFields{std::string_view(s.logName.c_str()), t, levelName,
                                                  static_cast<uint32_t>(qb::platform::CurrentThreadId()),
                                                  total - s.prevCpuTotal, total, percent});
      s.prevCpuTotal = total;
      pos = (n > 0 && static_cast<size_t>(n) < kLineBytes) ? static_cast<size_t>(n)
                                                           : PutText(line, 0, "*** prefix print error ***\n");
      const size_t prefixLen = pos;

      if (s.repeatCount == -1) {
        s.repeatCount = 0;
        s.lastText[0] = '\0';
      }

      va_list args;
      va_start(args, format);
      n = std::vsnprintf(text, sizeof text, format, args);
      va_end(args);
      // Every control character of the text but its line end is escaped here, once for all
      // callers: names from outside can neither end a line nor forge one.
      size_t end = n < 0 || static_cast<size_t>(n) >= sizeof text ? std::string_view::npos : static_cast<size_t>(n);
      std::string_view lineEnd;
      if (end != std::string_view::npos) {
        const std::string_view whole(text, end);
        lineEnd = whole.ends_with("\r\n") ? "\r\n" : whole.ends_with('\n') ? "\n" : "";
        end = qb::platform::AppendPrintable(line, pos, kLineBytes, whole.substr(0, end - lineEnd.size()));
      }
      if (end != std::string_view::npos) end = PutText(line, end, lineEnd.data());  // a literal, NUL-terminated
      if (end == std::string_view::npos || CharCount(line, end) > kLineChars - 1 ||
          (!lineEnd.empty() && line[end - 1] != '\n')) {
        line[pos] = '\0';
        pos = PutText(line, pos, "*** varargs print error ***\n");
      } else {
        pos = end;
      }
      if (pos == 0) pos = PutText(line, 0, "fatal formatting error\n");
      line[pos] = '\0';

      result = CharCount(line, pos);
      if (pos > 0 && line[pos - 1] == '\n' && (pos < 2 || line[pos - 2] != '\r')) {
        line[pos - 1] = '\r';
        line[pos] = '\n';
        line[++pos] = '\0';
        ++result;
      }

      const char* text = line + prefixLen;
      if (std::strcmp(text, s.lastText) == 0) {
        ++s.repeatCount;
        s.lastResult.store(result, std::memory_order_relaxed);
        return result;
      }
      if (s.repeatCount > 0) {
        noticeLen = std::snprintf(notice, sizeof notice, "last line repeated %d times\r\n", s.repeatCount);
      }
      s.repeatCount = 0;
      std::memcpy(s.lastText, text, pos - prefixLen + 1);
      // The file takes the notice and the line in the order the repeat state saw them.
      if (noticeLen > 0) ToFileSink(notice, noticeLen, 0, result);
      result = ToFileSink(line, static_cast<int>(pos), static_cast<int>(s.logName.size()) + 1, result);
    }
    // The debugger sink and the callback run without the line lock.
    if (noticeLen > 0) {
      ToDebuggerSink(level, category, notice, noticeLen);
      ToCallbackSink(level, notice);
    }
    ToDebuggerSink(level, category, line, static_cast<int>(pos));
    ToCallbackSink(level, line);
  } catch (...) {
    ToDebugger("******* caught exception in tbdprintf\n");
  }
  s.lastResult.store(result, std::memory_order_relaxed);
  return result;
}

int tbdWriteLine(int level, int category, const char* line, int length, int fileSkip, int result) {
  ToDebuggerSink(level, category, line, length);
  result = ToFileSink(line, length, fileSkip, result);
  ToCallbackSink(level, line);
  return result;
}

void tbdCloseOutputFile(const char* copyTo) {
  TraceState& s = S();
  if (!s.fileLockExists.load()) return;
  std::lock_guard<std::recursive_mutex> hold(s.fileLock);
  CloseLocked(s, copyTo);
}

void tbdSetOutputFile(const char* path, int deleteFirst, uint64_t maxBytes) {
  TraceState& s = S();
  std::lock_guard<std::recursive_mutex> names(s.lineLock);
  std::lock_guard<std::recursive_mutex> hold(s.fileLock);
  if (!path || !*path) {
    CloseLocked(s, nullptr);
    s.logName.clear();
    s.fileEnabled = false;
    s.deleteFirst = false;
    s.logPath.clear();
    s.rollPath.clear();
    s.sizeLimit = 0;
    s.fileLockExists = false;
    return;
  }
  CloseLocked(s, nullptr);
  s.logPath = path;
  size_t slash = s.logPath.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : s.logPath.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? s.logPath : s.logPath.substr(slash + 1);
  size_t dot = file.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  s.logName = dot == std::string::npos ? file : file.substr(0, dot);
  s.rollPath = dir + s.logName + "2" + ext;
  s.deleteFirst = deleteFirst != 0;
  s.sizeLimit = maxBytes;
  s.fileLockExists = true;
  s.fileEnabled = true;
}

void tbdSetBuffering(int on) {
  TraceState& s = S();
  std::unique_lock<std::mutex> hold(s.threadLock);
  if (on) {
    if (s.bufferThread) return;
    s.stopFlag = false;
    s.threadEnded = false;
    s.bufferThreadRunning = true;
    auto* thread = new std::thread;
    if (!qb::platform::StartNamedThread(*thread, "tbdflush", BufferThreadProc)) {
      // Each line then closes the file behind it: nothing is lost, it only costs more.
      const int err = errno;
      delete thread;
      s.bufferThreadRunning = false;
      hold.unlock();
      tbdprintf(TB_ERROR, "tbdSetBuffering: no flush thread could be made (%s); the log is written unbuffered\n",
                std::strerror(err));
      return;
    }
    s.bufferThread = thread;
    return;
  }
  if (!s.bufferThread) return;
  s.stopFlag = true;
  s.threadWake.notify_all();
  bool ended = s.threadWake.wait_for(hold, std::chrono::milliseconds(5500), [&] { return s.threadEnded; });
  std::thread* t = s.bufferThread;
  s.bufferThread = nullptr;
  s.bufferThreadRunning = false;
  hold.unlock();
  if (ended) {
    t->join();
    delete t;
  } else {
    ToDebugger("tbdSetBuffering: flush thread did not stop; left detached\n");
    t->detach();
    delete t;
  }
  tbdCloseOutputFile(nullptr);
}

void tbdSetOutputCallback(TbdOutputCallback callback) { S().callback.store(callback); }
void tbdSetOutputDebugStringLevel(int level) { S().debuggerLevel.store(level); }

void tbdSetDebugLevel(int level) {
  auto& table = CTBCategoryTable::Instance();
  table.SetState(0, level);
  table.SetState(table.SkipIndex(), level);
}

int tbdRegisterCategory(const char* name) { return CTBCategoryTable::Instance().Add(name); }

int tbdVerboseCategory() {
  static const int index = [] {
    CTBCategoryTable& table = CTBCategoryTable::Instance();
    const int found = table.Find("Verbose");
    if (found >= 0) return found;
    const int added = table.Add("Verbose");
    table.SetState(added, TB_DISABLED);
    return added;
  }();
  return index;
}

bool tbdVerboseOn() {
  const int state = CTBCategoryTable::Instance().GetState(tbdVerboseCategory());
  return state != TB_DISABLED && TB_INFO >= state;
}
int tbdGetCategoryCount() { return CTBCategoryTable::Instance().GetCount(); }
const char* tbdGetCategoryName(int category) { return CTBCategoryTable::Instance().GetName(category); }
int tbdGetCategoryState(int category) { return CTBCategoryTable::Instance().GetState(category); }
void tbdSetCategoryState(int category, int state) { CTBCategoryTable::Instance().SetState(category, state); }
int tbdGetLastRetval() { return S().lastResult.load(); }

namespace {
// The system's message text for an error number, into buf.
void SystemMessage(int error, char* buf, size_t size) {
  const char* text = strerror_r(error, buf, size);
  if (text != buf) std::snprintf(buf, size, "%s", text);
}
}  // namespace

const char* tbdFormatSystemMessage(int error) {
  TraceState& s = S();
  std::lock_guard<std::recursive_mutex> hold(s.lineLock);
  SystemMessage(error, s.systemMessage, sizeof s.systemMessage);
  return s.systemMessage;
}

void tbdShowLastError(const char* what, int error) {
  // A text of its own, so no lock is held while the line goes to the sinks.
  char message[sizeof TraceState::systemMessage];
  SystemMessage(error, message, sizeof message);
  // The system's text carries no line end here.
  tbdprintf(TB_ERROR, "%s: 0x%08x(%d) %s\n", what ? what : "", static_cast<unsigned>(error), error, message);
}

