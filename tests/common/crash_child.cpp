// The process the crash tests make die. Usage: crash_child <dump file> <post URL or -> <how>
// where how is "wait" (prints "ready" and waits to be killed), "fault" (writes to address 0),
// "overflow" (overflows the main stack), "worker-overflow" (overflows a worker thread's
// stack) or "abort".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/CBaseWorkerThread.h"
#include "common/CCrashDump.h"
#include "platform/Sync.h"

namespace {

__attribute__((no_sanitize("address", "undefined"), noinline)) void Fault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((noinline)) int Overflow(int depth) {
  if (depth < 0) return 0;  // never: the stack ends first
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return Overflow(depth + 1) + frame[0];
}

class OverflowingWorker : public CBaseWorkerThread {
 public:
  OverflowingWorker() : CBaseWorkerThread("overflow", 0) {}
  void OnFirstRun() override { Overflow(0); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  CCrashDump crashDump;
  crashDump.SetDumpFile(argv[1]);
  if (std::strcmp(argv[2], "-") != 0) crashDump.SetPostUrl(argv[2]);
  const std::string how = argv[3];
  if (how == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (how == "fault") Fault();
  if (how == "overflow") Overflow(0);
  if (how == "abort") std::abort();
  if (how == "worker-overflow") {
    OverflowingWorker worker;
    worker.StartThread();
    qb::platform::Event never(true);
    never.Wait(60000);
  }
  return 3;
}
