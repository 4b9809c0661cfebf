// Bytes per second of length-prefixed items sent through the messenger over loopback TLS,
// beside a plain TLS write loop of the same sizes to the same peer: the ratio of the two is
// what the messaging layer costs.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TestCerts.h"
#include "TestPeer.h"
#include "client/comm/CMessenger.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/CSSlStream.h"
#include "client/comm/MessageTypes.h"
#include "platform/Clock.h"
#include "platform/Socket.h"

namespace {

using namespace Brellix_CppComm;

// The CA, its certificate file and a peer that drops what it receives; made once.
struct Bench {
  Bench() {
    char dir[] = "/tmp/qbbench.XXXXXX";
    if (!mkdtemp(dir)) return;
    folder = dir;
    caFile = folder + "/ca.pem";
    if (!ca.WriteCertFile(caFile)) return;
    peer = std::make_unique<qb::peer::TestPeer>(ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}));
    peer->SetMode(qb::peer::TestPeer::Mode::Sink);
    if (!peer->Start()) peer.reset();
  }
  ~Bench() {
    peer.reset();
    unlink(caFile.c_str());
    rmdir(folder.c_str());
  }
  // Waits until the peer has taken count bytes in total.
  bool WaitForSink(int64_t count) const {
    const uint64_t deadline = qb::platform::MonotonicMs() + 60000;
    while (peer->SinkBytes() < count) {
      if (qb::platform::MonotonicMs() > deadline) return false;
      qb::platform::SleepMs(1);
    }
    return true;
  }

  qb::peer::TestCa ca{"QuilletBackup Bench CA"};
  std::string folder;
  std::string caFile;
  std::unique_ptr<qb::peer::TestPeer> peer;
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

// A message whose body is one length-prefixed item.
class ItemMessage : public CMessage {
 public:
  explicit ItemMessage(const std::string& data) : m_data(data) {}
  int32_t GetType() const override { return QuilletBackup_Client::mtTransferChunk; }
  int Write(CStreamBase& stream) override {
    int rc = WriteHeader(stream);
    if (rc == 0) rc = stream.WriteInt64(static_cast<int64_t>(m_data.size()));
    return rc == 0 ? stream.WriteBytes(m_data.size(), m_data.data()) : rc;
  }

 private:
  const std::string& m_data;
};

void BM_MessengerItems(benchmark::State& state) {
  Bench& bench = Shared();
  if (!bench.peer) return state.SkipWithError("peer did not start");
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  auto* stream = new CSSlStream(bench.peer->Port(), "127.0.0.1", 30000, true, false, true, 0);
  stream->SetCaFile(bench.caFile);
  QuilletBackup_Client::CQBMessageFactory factory;
  CMessengerPtr messenger(new CMessenger(stream, &factory, "bench"));
  if (messenger->Connect() != kMsgOk) return state.SkipWithError("connect failed");
  const int64_t start = bench.peer->SinkBytes();
  int64_t sent = 0;
  ItemMessage message(data);
  for (auto _ : state) {
    if (messenger->Send(&message) != kMsgOk) return state.SkipWithError("send failed");
    sent += 12 + 8 + static_cast<int64_t>(data.size());
  }
  if (!bench.WaitForSink(start + sent)) return state.SkipWithError("peer did not receive everything");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MessengerItems)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void BM_PlainSslWrite(benchmark::State& state) {
  Bench& bench = Shared();
  if (!bench.peer) return state.SkipWithError("peer did not start");
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  int error = 0;
  qb::platform::FileHandle socket = qb::platform::ConnectTcp("127.0.0.1", bench.peer->Port(), 30000, nullptr, error);
  if (!socket.IsOpen() || !qb::platform::SetNonBlocking(socket.Get(), false)) return state.SkipWithError("connect failed");
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(context, bench.caFile.c_str(), nullptr);
  SSL* ssl = SSL_new(context);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, socket.Get());
  const bool connected = SSL_connect(ssl) == 1;
  const int64_t start = bench.peer->SinkBytes();
  int64_t sent = 0;
  for (auto _ : state) {
    size_t n = 0;
    if (!connected || SSL_write_ex(ssl, data.data(), data.size(), &n) != 1) {
      state.SkipWithError("write failed");
      break;
    }
    sent += static_cast<int64_t>(n);
  }
  if (connected && !bench.WaitForSink(start + sent)) state.SkipWithError("peer did not receive everything");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(context);
}
BENCHMARK(BM_PlainSslWrite)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
