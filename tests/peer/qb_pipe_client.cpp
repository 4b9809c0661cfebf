// A user program of the service pipe for the demo and the tests: says hello, sends one
// request and prints what the service answers, one message a line: the type, then each item
// after a tab (texts as they are, numbers in decimal).
//
// Usage: qb_pipe_client [--socket PATH] [--wait-ms N] [--expect TYPE] [--count N] [--print all]
//                       TYPE [ITEM...]
//   ITEM is i:<int32>, I:<int64>, s:<text>, "s:-" (a line read from standard input, for
//   secrets) or "i:self" (this process's id). TYPE 1 sends only the hello and prints the welcome.
//   --expect waits for messages of that type instead of the request's answer (for notices);
//   --count waits for that many of them; "--print all" prints every message that comes after
//   the request, not only the awaited ones. A request without an answer waits for nothing.
// Exit codes: 0 every awaited message came, 2 bad usage, 3 no connection, 4 the hello or the
// request could not be sent, 5 the awaited messages did not come in time (or the service
// closed the connection first).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

constexpr uint32_t kConnectRetryMs = 50;
// A waiting client says it is still there this often (the service drops one silent for 60 s).
constexpr uint64_t kKeepAliveMs = 30000;

// The answer of each request that has one.
const std::map<int32_t, int32_t> kAnswers = {
    {MSG_HELLO, MSG_WELCOME},          {MSG_KEEPALIVE, MSG_KEEPALIVE},
    {MSG_GET_FILE_STATUS, MSG_FILE_STATUS}, {MSG_REQUEST_RESTORE_LIST, MSG_RESTORE_LIST},
    {MSG_REQUEST_BACKUP_STATS, MSG_STATS},  {MSG_REQUEST_RESTORE_STATS, MSG_SHORT_STATS},
    {MSG_REQUEST_BACKUP_SETTINGS, MSG_USER_SETTINGS}, {MSG_DO_THE_UPGRADE, MSG_CLIENT_DO_UPGRADE},
    {MSG_REQUEST_FILELIST_COPY, MSG_FILE_LIST_COPY},
};

int Usage() {
  std::fprintf(stderr,
               "usage: qb_pipe_client [--socket PATH] [--wait-ms N] [--expect TYPE] [--count N] [--print all] TYPE "
               "[i:N|I:N|s:TEXT|s:-|i:self ...]\n");
  return 2;
}

bool AddItem(CBusMsg& message, const std::string& item) {
  if (item.size() < 2 || item[1] != ':') return false;
  const std::string value = item.substr(2);
  char* end = nullptr;
  switch (item[0]) {
    case 'i': {
      if (value == "self") {
        message.AddInt(static_cast<int32_t>(::getpid()));
        return true;
      }
      const long number = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end) return false;
      message.AddInt(static_cast<int32_t>(number));
      return true;
    }
    case 'I': {
      const long long number = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end) return false;
      message.AddInt64(number);
      return true;
    }
    case 's': {
      if (value != "-") {
        message.AddString(value);
        return true;
      }
      std::string line;
      std::getline(std::cin, line);
      message.AddString(line);
      return true;
    }
    default:
      return false;
  }
}

void Print(const CBusMsg& message) {
  std::string line = std::to_string(message.GetType());
  for (int i = 0; i < message.GetItemCount(); ++i) {
    const CBusMsgItem* item = nullptr;
    message.GetItem(i, item);
    line += '\t';
    switch (item->GetKind()) {
      case kBusItemInt:
        line += std::to_string(item->GetInt());
        break;
      case kBusItemInt64:
        line += std::to_string(item->GetInt64());
        break;
      case kBusItemString:
        line += *item->GetString();
        break;
      default:
        break;
    }
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qb::platform::IgnoreSigpipe();
  std::string socket = GetServicePipePath();
  uint32_t waitMs = 10000;
  int32_t expect = -1;
  int count = 1;
  bool printAll = false;
  int arg = 1;
  for (; arg + 1 < argc && std::string(argv[arg]).starts_with("--"); arg += 2) {
    const std::string option = argv[arg];
    const char* value = argv[arg + 1];
    if (option == "--socket") {
      socket = value;
    } else if (option == "--wait-ms") {
      waitMs = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (option == "--expect") {
      expect = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    } else if (option == "--count") {
      count = std::atoi(value);
    } else if (option == "--print" && std::string(value) == "all") {
      printAll = true;
    } else {
      return Usage();
    }
  }
  if (arg >= argc) return Usage();
  char* end = nullptr;
  const int32_t type = static_cast<int32_t>(std::strtol(argv[arg], &end, 10));
  if (*end || type <= 0) return Usage();

  const std::string id = "Global\\console_default_qb_pipe_client_" + std::to_string(::getpid());
  CRefPtr<CBusMsg> request(new CBusMsg(type));
  request->AddString(id);
  for (++arg; arg < argc; ++arg) {
    if (!AddItem(*request, argv[arg])) return Usage();
  }

  const uint64_t deadline = qb::platform::MonotonicMs() + waitMs;
  CRefPtr<CPipeConnection> connection(new CPipeConnection(nullptr, id, socket));
  // The service may be starting: its socket is tried until the deadline.
  while (connection->Init() != 1) {
    if (qb::platform::MonotonicMs() >= deadline) {
      std::fprintf(stderr, "qb_pipe_client: cannot connect to %s\n", socket.c_str());
      return 3;
    }
    qb::platform::SleepMs(kConnectRetryMs);
  }
  CRefPtr<CBusMsg> hello(new CBusMsg(MSG_HELLO));
  hello->AddString(id);
  hello->AddInt(0);
  if (!connection->SendMessage(hello.get())) return 4;

  // The welcome first; then the request, unless it was the hello itself.
  int32_t awaited = MSG_WELCOME;
  bool requestSent = type == MSG_HELLO;
  const auto answer = kAnswers.find(type);
  int remaining = 1;
  int status = 0;
  std::vector<CRefPtr<CBusMsg>> early;  // awaited notices that came before the request went
  // A long wait keeps the connection alive, as the tray does.
  uint64_t keepAliveAt = qb::platform::MonotonicMs() + kKeepAliveMs;
  for (;;) {
    const uint64_t now = qb::platform::MonotonicMs();
    if (now >= keepAliveAt) {
      CRefPtr<CBusMsg> keepAlive(new CBusMsg(MSG_KEEPALIVE));
      keepAlive->AddString(id);
      if (!connection->SendMessage(keepAlive.get())) return 4;
      keepAliveAt = now + kKeepAliveMs;
    }
    if (remaining == 0) {
      if (requestSent) break;
      if (!connection->SendMessage(request.get())) return 4;
      requestSent = true;
      awaited = expect >= 0 ? expect : (answer != kAnswers.end() ? answer->second : -1);
      remaining = awaited < 0 ? 0 : count;
      for (; !early.empty() && remaining > 0; --remaining) {
        Print(*early.front());
        early.erase(early.begin());
      }
      continue;
    }
    if (now >= deadline) {
      std::fprintf(stderr, "qb_pipe_client: no message %d within %u ms\n", awaited, waitMs);
      status = 5;
      break;
    }
    int error = 0;
    CRefPtr<CBusMsg> message =
        connection->PollForMessage(error, static_cast<uint32_t>(std::min(deadline, keepAliveAt) - now));
    if (error) {
      std::fprintf(stderr, "qb_pipe_client: the service closed the connection\n");
      status = 5;
      break;
    }
    if (!message) continue;
    if (!requestSent && type != MSG_HELLO && expect >= 0 && message->GetType() == expect) {
      // A notice may overtake the welcome (it goes to every client once the hello is taken).
      early.push_back(std::move(message));
      continue;
    }
    const bool isAwaited = message->GetType() == awaited;
    if ((isAwaited || (printAll && requestSent)) && (type == MSG_HELLO || requestSent)) Print(*message);
    if (!isAwaited) continue;
    --remaining;
  }
  CRefPtr<CBusMsg> goodbye(new CBusMsg(MSG_GOODBYE));
  goodbye->AddString(id);
  connection->SendMessage(goodbye.get());
  connection->Close();
  return status;
}
