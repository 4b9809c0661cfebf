// A program that serves a filter port, for the port client's tests: it listens at
// $QB_TEST_PORT_PATH as its own user, answers every request with success and ends on SIGTERM.
// With $QB_TEST_PORT_EXIT set it ends at once, without listening.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/FilterPort.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const char* path = std::getenv("QB_TEST_PORT_PATH");
  if (!path) return 2;
  if (std::getenv("QB_TEST_PORT_EXIT")) return 3;
  qb::platform::FilterPortCallbacks callbacks;
  callbacks.message = [](std::string_view, uint8_t*, uint32_t, uint32_t, uint32_t&) { return qb::platform::kStatusSuccess; };
  callbacks.attach = [](const std::string&) { return qb::platform::kStatusSuccess; };
  callbacks.list = [] { return std::vector<std::string>{"/"}; };
  qb::platform::FilterPort port(path, ::getuid(), callbacks);
  if (port.Open() != 0) return 1;
  int signal = 0;
  sigwait(&stop, &signal);
  return port.Close() ? 0 : 1;
}
