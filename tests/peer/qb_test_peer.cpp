// The local broker and storage servers as a program, for the demo and for trying the service
// by hand: a CA and a server certificate for 127.0.0.1 made at start, the broker on
// 127.0.0.1 at a free port that hands every log-in the storage server's address and a ticket,
// and the storage server that keeps what is uploaded and serves listings and restores from it.
//
// Usage: qb_test_peer [--no-data] <folder> <account>
//   Writes <folder>/ca.pem (the CA to trust, the service's CaFile) and <folder>/port (the
//   broker's port, one line), then serves until SIGTERM or SIGINT. Each new stored version is
//   traced on standard output as "stored <path> <file size> <versions>" a few milliseconds
//   after it is stored (versions of one path stored together share a line); a change in the
//   number of versions whose served form is still being made as "preparing <count>", before
//   the stored lines of the same moment. The stored bytes go into files in a fresh folder
//   under <folder>, removed at the stop. With --no-data only sizes and hashes are kept (no
//   restores then).
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>

#include "TestBroker.h"
#include "TestCerts.h"
#include "TestPeer.h"
#include "TestStorage.h"
#include "platform/File.h"

namespace {

constexpr char kTicket[] = "TICKET-qb-test-peer";
constexpr int kReportEveryMs = 200;
constexpr int kGatherMs = 5;

}  // namespace

int main(int argc, char** argv) {
  const bool keepData = argc < 2 || std::string(argv[1]) != "--no-data";
  if (!keepData) {
    --argc;
    ++argv;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb_test_peer [--no-data] <folder> <account>\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  const std::string account = argv[2];

  // The stop signals are taken by sigtimedwait below, never by a handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qb::peer::TestCa ca("QuilletBackup Test Peer CA");
  if (!ca.IsValid() || !ca.WriteCertFile(folder + "ca.pem")) {
    std::fprintf(stderr, "qb_test_peer: cannot write %sca.pem\n", folder.c_str());
    return 1;
  }
  const qb::peer::CertAndKey cert = ca.IssueServer("127.0.0.1", {"localhost"}, {"127.0.0.1"});
  qb::peer::TestPeer brokerPeer(cert);
  qb::peer::TestPeer storagePeer(cert);
  if (!brokerPeer.Start() || !storagePeer.Start()) {
    std::fprintf(stderr, "qb_test_peer: cannot listen on 127.0.0.1\n");
    return 1;
  }
  qb::peer::TestBroker broker(brokerPeer);
  qb::peer::TestStorage storage(storagePeer, argv[1]);
  qb::peer::PeerAuthReply reply;
  reply.storageHost = "127.0.0.1";
  reply.storagePort = storagePeer.Port();
  reply.ticket = kTicket;
  broker.SetAuthReply(reply);
  qb::peer::PeerTicketReply ticket;
  ticket.ticket = kTicket;
  broker.SetTicketReply(ticket);
  storage.AddTicket(kTicket);
  storage.SetKeepData(keepData);
  // Nothing here reads the record of what arrived: it keeps none.
  storagePeer.SetRecording(false);

  if (!qb::platform::WriteFileAtomic(folder + "port", std::to_string(brokerPeer.Port()) + "\n", 0644)) {
    std::fprintf(stderr, "qb_test_peer: cannot write %sport\n", folder.c_str());
    return 1;
  }
  std::printf("qb_test_peer: broker 127.0.0.1:%d, storage 127.0.0.1:%d, account %s\n", brokerPeer.Port(),
              storagePeer.Port(), account.c_str());
  std::fflush(stdout);

  size_t preparing = 0;  // traced
  const timespec gather{0, kGatherMs * 1000000L};
  bool arriving = false;  // the last report had versions in it
  for (;;) {
    // A stored version is reported at most kGatherMs after it is stored, with the others
    // stored meanwhile; the served forms' count and the stop signals are looked at every
    // kReportEveryMs all the same. While versions keep arriving the loop only sleeps the
    // gather time, so a busy store wakes it once a report rather than twice.
    if (!arriving) storage.WaitStoredChanges(kReportEveryMs);
    const int signal = sigtimedwait(&stops, nullptr, &gather);
    if (signal == SIGTERM || signal == SIGINT) break;
    // Counted after the versions, so a version traced as stored is counted here when its
    // form is still being made.
    const std::map<std::string, qb::peer::PeerStoredCount> counts = storage.StoredChanges();
    if (const size_t pending = storage.FormsPending(); pending != preparing) {
      preparing = pending;
      std::printf("preparing %zu\n", preparing);
    }
    arriving = !counts.empty();
    for (const auto& [path, count] : counts) {
      std::printf("stored %s %lld %zu\n", path.c_str(), static_cast<long long>(count.size), count.versions);
    }
    std::fflush(stdout);
  }
  std::printf("qb_test_peer: stopping\n");
  std::fflush(stdout);
  brokerPeer.Stop();
  storagePeer.Stop();
  return 0;
}
