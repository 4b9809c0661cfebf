// QuilletBackupMonitor: the file-system change monitor. Runs as root (CAP_SYS_ADMIN and
// CAP_DAC_READ_SEARCH), started by the service or by hand; SIGTERM or SIGINT unloads it, and
// so does its client's going for good (none connected again within kClientGoneMs, as after
// the service was killed). Its "###QBMonitor: " lines go to standard error (the journal).
//
//   QuilletBackupMonitor [--open-events]
//
// --open-events also follows opens and closes without writing (off by default: they are
// many and add nothing to the records).
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "driver/CQBMonitor.h"
#include "platform/FanotifyFilterSystem.h"
#include "platform/Process.h"

namespace {
// How long the monitor waits for a client to come back (a service restarting) before it ends:
// with the check once a second and the unload, it is gone within about five seconds of a
// killed service. The service walks its folders after a start that follows an unclean stop.
constexpr uint64_t kClientGoneMs = 3000;
constexpr size_t kFreedHeapBytes = size_t{32} << 20;
}  // namespace

int main(int argc, char** argv) {
  bool openEvents = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--open-events") == 0) {
      openEvents = true;
    } else {
      std::fprintf(stderr, "usage: QuilletBackupMonitor [--open-events]\n");
      return 2;
    }
  }
  if (!qb::platform::HasEffectiveCapability(CAP_SYS_ADMIN) ||
      !qb::platform::HasEffectiveCapability(CAP_DAC_READ_SEARCH)) {
    std::fprintf(stderr, "QuilletBackupMonitor: needs CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH (run it as root)\n");
    return 1;
  }
  // Every thread leaves these signals to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  qb::platform::IgnoreSigpipe();
  // A burst of changes makes and frees an entry or two per file.
  qb::platform::KeepFreedMemory(kFreedHeapBytes);

  auto monitor = std::make_unique<qb::driver::CQBMonitor>(
      std::make_unique<qb::platform::FanotifyFilterSystem>(openEvents), qb::driver::MonitorOptions{});
  if (monitor->DriverEntry() != 0) return 1;
  // Once a second: whether a signal came or the client is gone for good.
  const timespec tick{1, 0};
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    if (monitor->Commands().ClientGoneFor(kClientGoneMs)) {
      std::fprintf(stderr, "QuilletBackupMonitor: its client went and none came back, ending\n");
      break;
    }
  }
  if (!monitor->FilterUnload()) {
    // A thread left running still uses the monitor: it is never freed under it.
    static_cast<void>(monitor.release());
    return 1;
  }
  return 0;
}
