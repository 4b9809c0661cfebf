/*
 * Catches fatal signals and writes a text report with the signal, registers, backtrace and memory
 * map, then lets the default action end the process. What the handler needs is prepared
 * beforehand: the paths lie in fixed global buffers, the unwinder is loaded by the constructor,
 * and ThreadSignalStack gives a thread a separate stack to run the handler on. The first crashing
 * thread claims the report through an atomic; the others wait for it. SetPaths must have published
 * a dump path, or the handler writes nothing.
 */
#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "platform/File.h"

namespace qb::platform {

namespace {

constexpr int kSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kStackBytes = 256 * 1024;

// The paths, in two slots so the handler always reads a complete pair: a setter fills the
// slot not in use and then publishes it.
struct Paths {
  char dump[PATH_MAX];
  char done[PATH_MAX];
};
Paths g_paths[2];
// The slot the handler reads; -1 until the first SetPaths.
std::atomic<int> g_current{-1};
std::mutex g_pathsLock;  // serialises setters; never taken by the handler
std::atomic<bool> g_installed{false};
// The id of the thread that claimed the report, 0 before a crash. It is not reset, so a process
// writes at most one report.
std::atomic<pid_t> g_crashingThread{0};

// Formats into a fixed buffer and writes it out; async-signal-safe.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : m_fd(fd) {}
  ~ReportWriter() { Flush(); }

  void Text(const char* text) {
    while (*text) Put(*text++);
  }
  void Decimal(int64_t value) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive value
    // would not fit the signed type.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Digits come out lowest first and are printed backwards; the loop runs at least once so that
    // 0 prints "0".
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) Put('-');
    while (n > 0) Put(digits[--n]);
  }
  void Hex(uint64_t value) {
    Text("0x");
    // Leading zeros are kept, so each value has 16 digits: 42 prints as 0x000000000000002a.
    for (int shift = 60; shift >= 0; shift -= 4) Put("0123456789abcdef"[(value >> shift) & 0xF]);
  }
  void Line(const char* name, int64_t value) {
    Text(name);
    Decimal(value);
    Put('\n');
  }
  void Flush() {
    if (m_used > 0) WriteAll(m_fd, m_buffer, m_used);
    m_used = 0;
  }

 private:
  void Put(char c) {
    // A full buffer is written out to make room, so text longer than the buffer is not cut.
    if (m_used == sizeof m_buffer) Flush();
    m_buffer[m_used++] = c;
  }

  int m_fd;
  char m_buffer[2048];
  size_t m_used = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

void WriteRegisters(ReportWriter& out, const void* context) {
  if (!context) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  out.Text("registers:\n");
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int index;
  } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
               {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
               {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
               {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
               {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
  for (const auto& reg : kRegs) {
    out.Text("  ");
    out.Text(reg.name);
    out.Text(" ");
    out.Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[reg.index]));
    out.Text("\n");
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    out.Text("  x");
    out.Decimal(i);
    out.Text(" ");
    out.Hex(uc->uc_mcontext.regs[i]);
    out.Text("\n");
  }
  out.Text("  sp ");
  out.Hex(uc->uc_mcontext.sp);
  out.Text("\n  pc ");
  out.Hex(uc->uc_mcontext.pc);
  out.Text("\n  pstate ");
  out.Hex(uc->uc_mcontext.pstate);
  out.Text("\n");
#endif
}

void CopyFileInto(ReportWriter& out, int fd, const char* path) {
  // The copy goes straight to the descriptor; text still in the buffer would otherwise land after
  // it.
  out.Flush();
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[2048];
  ssize_t n;
  while ((n = ReadSome(in, buffer, sizeof buffer)) > 0) WriteAll(fd, buffer, static_cast<size_t>(n));
  ::close(in);
}

void WriteReport(int fd, int signal, const siginfo_t* info, const void* context) {
  ReportWriter out(fd);
  out.Text("crash report\nprogram: ");
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it; a failure leaves an empty name.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  out.Text(exe);
  out.Text("\n");
  out.Line("pid: ", ::getpid());
  out.Line("thread: ", static_cast<int64_t>(::syscall(SYS_gettid)));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  out.Line("time: ", now.tv_sec);
  out.Text("signal: ");
  out.Decimal(signal);
  out.Text(" ");
  out.Text(SignalName(signal));
  out.Text("\n");
  if (info) {
    out.Line("code: ", info->si_code);
    out.Text("address: ");
    out.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    out.Text("\n");
    if (info->si_code <= 0) out.Line("sender pid: ", info->si_pid);  // kill, tgkill, sigqueue
  }
  WriteRegisters(out, context);
  out.Text("backtrace:\n");
  // backtrace_symbols_fd writes past the buffer, so the text before it must go first. It also
  // means that a second fault while unwinding leaves the signal and registers in the file.
  out.Flush();
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, fd);
  out.Text("memory map:\n");
  CopyFileInto(out, fd, "/proc/self/maps");
  out.Text("end\n");
}

void OnCrash(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t expected = 0;
  // The exchange has three outcomes. It succeeds and expected stays 0: this thread writes the
  // report. It fails with another thread's id: this thread waits, up to 100 pauses of 100 ms,
  // about 10 seconds. It fails with this thread's own id: the report itself crashed, so both
  // branches are skipped and the default action follows.
  if (!g_crashingThread.compare_exchange_strong(expected, self) && expected != self) {
    // Another thread writes the report and ends the process; wait for that, within bounds.
    for (int i = 0; i < 100; ++i) {
      timespec pause{0, 100 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  } else if (expected == 0) {
    const int slot = g_current.load();
    if (slot >= 0 && g_paths[slot].dump[0] != '\0') {
      const Paths& paths = g_paths[slot];
      // The old marker goes before the old dump, so it does not stand beside a half-written new
      // one.
      if (paths.done[0] != '\0') ::unlink(paths.done);
      ::unlink(paths.dump);
      // O_EXCL and O_NOFOLLOW make the open fail if something, even a link, has taken the name
      // since the unlink.
      const int fd = ::open(paths.dump, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);
        WriteReport(fd, signal, info, context);
        ::fsync(fd);
        ::close(fd);
        // The marker is created only after the dump is synced and closed, so its presence tells a
        // reader that the writing has finished.
        if (paths.done[0] != '\0') {
          const int done = ::open(paths.done, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (done >= 0) ::close(done);
        }
      }
    }
  }
  // The default action ends the process once the handler returns: at once for a signal that
  // was sent, and by the repeated fault for one that was not.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

// Gives the calling thread an alternate signal stack, without which a stack overflow would leave
// the handler no room to run. A thread that already has one keeps it, and m_stack then stays null
// so the destructor leaves it alone.
ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  void* memory = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t mine{};
  mine.ss_sp = memory;
  mine.ss_size = kStackBytes;
  if (::sigaltstack(&mine, nullptr) != 0) {
    ::munmap(memory, kStackBytes);
    return;
  }
  m_stack = memory;
  m_size = kStackBytes;
}

// Must run on the thread that constructed the object, since the alternate stack is a per-thread
// setting. It is switched off before its memory is unmapped, so that no signal lands on freed
// pages.
ThreadSignalStack::~ThreadSignalStack() {
  if (!m_stack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(m_stack, m_size);
}

CrashHandler::CrashHandler() {
  // One instance at a time owns the handlers; a further one changes nothing, and its destructor
  // returns early.
  if (g_installed.exchange(true)) return;
  m_owner = true;
  // The first backtrace loads the unwinder; done here so the handler never has to.
  void* frames[4];
  ::backtrace(frames, 4);
  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  m_installed = true;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // A failure does not stop the loop: the remaining signals are still hooked, and m_installed
    // reports that the set is incomplete.
    if (::sigaction(kSignals[i], &action, &m_previous[i]) != 0) m_installed = false;
  }
}

CrashHandler::~CrashHandler() {
  if (!m_owner) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &m_previous[i], nullptr);
  g_installed = false;
}

void CrashHandler::SetPaths(const std::string& dumpPath, const std::string& donePath) {
  std::lock_guard<std::mutex> hold(g_pathsLock);
  // The first call fills slot 0, as g_current is -1; later calls alternate between 1 and 0.
  const int next = g_current.load() == 0 ? 1 : 0;
  Paths& paths = g_paths[next];
  std::memset(&paths, 0, sizeof paths);
  // The strict comparison leaves room for the terminating zero that memset put there. If either
  // path is too long both stay empty, and publishing that pair turns the report off instead of
  // using a cut path.
  if (dumpPath.size() < sizeof paths.dump && donePath.size() < sizeof paths.done) {
    std::memcpy(paths.dump, dumpPath.data(), dumpPath.size());
    std::memcpy(paths.done, donePath.data(), donePath.size());
  }
  g_current.store(next);
}

}  // namespace qb::platform
