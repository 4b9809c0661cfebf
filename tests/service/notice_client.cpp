// A file-manager client of the notice tests: says hello on the service socket, prints the
// path of every shell notice it gets, one a line, and ends when it gets the path named last.
// Usage: notice_client <socket> <last path>. Exit code 0 when that path came within 20 s.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/Clock.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qb::platform::IgnoreSigpipe();
  const std::string id = "Global\\WinSta0_Default_notice_client_" + std::to_string(::getpid());
  const std::string last = argv[2];
  constexpr uint64_t kWaitMs = 20000;
  const uint64_t deadline = qb::platform::MonotonicMs() + kWaitMs;
  CRefPtr<CPipeConnection> connection(new CPipeConnection(nullptr, id, argv[1]));
  while (connection->Init() != 1) {
    if (qb::platform::MonotonicMs() > deadline) return 3;
    qb::platform::SleepMs(20);
  }
  CRefPtr<CBusMsg> hello(new CBusMsg(MSG_HELLO));
  hello->AddString(id);
  hello->AddInt(0);
  if (!connection->SendMessage(hello.get())) return 4;
  std::printf("hello\n");
  std::fflush(stdout);
  for (uint64_t now; (now = qb::platform::MonotonicMs()) < deadline;) {
    int error = 0;
    CRefPtr<CBusMsg> message = connection->PollForMessage(error, static_cast<uint32_t>(deadline - now));
    if (error) return 5;
    std::string path;
    if (!message || message->GetType() != MSG_SHELL_NOTICE || message->GetString(1, path) != 0) continue;
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    if (path == last) return 0;
  }
  return 6;
}
