// The client side of the two-process pipe tests: says hello, trades keep-alives, sends every
// client message of the table, checks every service message it gets, and says goodbye.
// Usage: ipc_peer <socket path>. Exit code 0 when everything arrived as built.
#include <cstdio>
#include <set>
#include <string>

#include "BusMsgSamples.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/Clock.h"
#include "platform/Process.h"

using namespace qb::test;

namespace {

constexpr uint32_t kWaitMs = 10000;

CRefPtr<CBusMsg> Sample(int32_t type, const std::string& sender) {
  return MakeSample(*FindBusMsgLayout(type), sender);
}

bool Expect(CPipeConnection& connection, const CBusMsg& expected) {
  int error = 0;
  CRefPtr<CBusMsg> got = connection.PollForMessage(error, kWaitMs);
  if (!got || BytesOf(*got) != BytesOf(expected)) {
    std::fprintf(stderr, "ipc_peer: message %d did not arrive as built (got %d)\n", expected.GetType(),
                 got ? got->GetType() : -1);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qb::platform::IgnoreSigpipe();
  const std::string id = TestClientId("ipc_peer");
  CRefPtr<CBusMsg> hello = Sample(MSG_HELLO, id);
  CRefPtr<CPipeConnection> connection(new CPipeConnection(nullptr, id, argv[1], hello.get()));
  const uint64_t deadline = qb::platform::MonotonicMs() + kWaitMs;
  while (connection->Init() != 1) {
    if (qb::platform::MonotonicMs() > deadline) return 3;
    qb::platform::SleepMs(20);
  }
  if (!connection->SendMessage(hello.get())) return 4;
  if (!Expect(*connection, *Sample(MSG_WELCOME, kServiceSenderId))) return 5;
  if (!connection->SendMessage(Sample(MSG_KEEPALIVE, id).get())) return 6;
  if (!Expect(*connection, *Sample(MSG_KEEPALIVE, kServiceSenderId))) return 7;

  const std::set<int32_t> handshake = {MSG_HELLO, MSG_WELCOME, MSG_GOODBYE, MSG_KEEPALIVE};
  for (const CBusMsgLayout& row : BusMsgLayouts()) {
    if (row.direction[0] == 'C' && !handshake.count(row.type)) {
      if (!connection->SendMessage(MakeSample(row, id).get())) return 8;
    }
  }
  for (const CBusMsgLayout& row : BusMsgLayouts()) {
    if (row.direction[0] == 'S' && !handshake.count(row.type)) {
      if (!Expect(*connection, *MakeSample(row, kServiceSenderId))) return 9;
    }
  }
  if (!connection->SendMessage(Sample(MSG_GOODBYE, id).get())) return 10;
  // The service closes the connection on goodbye.
  int error = 0;
  CRefPtr<CBusMsg> after = connection->PollForMessage(error, kWaitMs);
  if (after || !error) return 11;
  connection->Close();
  return 0;
}
