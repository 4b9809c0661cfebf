// Bytes per second of length-prefixed items sent through the messenger over loopback TLS,
// beside a plain TLS write loop of the same sizes to the same peer in the same run: the ratio
// of the two is what the messaging layer costs. Also request/reply round trips per second from
// several threads sharing one messenger, as the transfer jobs ask the storage server.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerCodec.h"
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

// The CA, its certificate file and a peer, set up by setUp before it starts; no peer when
// any of it failed.
struct Bench {
  explicit Bench(const std::function<void(qb::peer::TestPeer&)>& setUp) {
    char dir[] = "/tmp/qbbench.XXXXXX";
    if (!mkdtemp(dir)) return;
    folder = dir;
    caFile = folder + "/ca.pem";
    if (!ca.WriteCertFile(caFile)) return;
    peer = std::make_unique<qb::peer::TestPeer>(ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}));
    setUp(*peer);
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

// A peer that drops what it receives; made once.
Bench& Shared() {
  static Bench bench([](qb::peer::TestPeer& peer) { peer.SetMode(qb::peer::TestPeer::Mode::Sink); });
  return bench;
}

// A messenger connected to the bench's peer over TLS; null when it cannot connect.
CMessengerPtr ConnectedMessenger(Bench& bench, CMessageFactory& factory) {
  auto* stream = new CSSlStream(bench.peer->Port(), "127.0.0.1", 30000, true, false, true, 0);
  stream->SetCaFile(bench.caFile);
  CMessengerPtr messenger(new CMessenger(stream, &factory, "bench"));
  if (messenger->Connect() != kMsgOk) messenger.reset();
  return messenger;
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

// Sends count items of size bytes through a messenger; the seconds it took, until the peer
// had everything, or a negative value on failure.
double MessengerSeconds(Bench& bench, const std::string& data, int count) {
  QuilletBackup_Client::CQBMessageFactory factory;
  CMessengerPtr messenger = ConnectedMessenger(bench, factory);
  if (!messenger) return -1;
  const int64_t start = bench.peer->SinkBytes();
  ItemMessage message(data);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (messenger->Send(&message) != kMsgOk) return -1;
  }
  if (!bench.WaitForSink(start + int64_t{count} * (12 + 8 + static_cast<int64_t>(data.size())))) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The same items written with a plain SSL_write loop over a blocking socket.
double PlainSslSeconds(Bench& bench, const std::string& data, int count) {
  int error = 0;
  qb::platform::FileHandle socket = qb::platform::ConnectTcp("127.0.0.1", bench.peer->Port(), 30000, nullptr, error);
  if (!socket.IsOpen() || !qb::platform::SetNonBlocking(socket.Get(), false)) return -1;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(context, bench.caFile.c_str(), nullptr);
  SSL* ssl = SSL_new(context);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, socket.Get());
  double seconds = -1;
  if (SSL_connect(ssl) == 1) {
    const int64_t start = bench.peer->SinkBytes();
    const auto begin = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      size_t n = 0;
      ok = SSL_write_ex(ssl, data.data(), data.size(), &n) == 1;
    }
    if (ok && bench.WaitForSink(start + int64_t{count} * static_cast<int64_t>(data.size()))) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(context);
  return seconds;
}

// Items through the messenger beside the plain loop, in pairs that alternate which goes
// first; the ratio is the median over the pairs of the messenger's rate over the loop's, so
// that a busy machine disturbs it as little as it can.
void BM_MessengerItemsVsPlainLoop(benchmark::State& state) {
  Bench& bench = Shared();
  if (!bench.peer) return state.SkipWithError("peer did not start");
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  const int count = static_cast<int>(std::max<int64_t>(64, (int64_t{64} << 20) / state.range(0)));
  constexpr int kPairs = 9;
  std::vector<double> ratios;
  double ours = 1e9, plain = 1e9;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      double o, p;
      if (pair % 2 == 0) {
        o = MessengerSeconds(bench, data, count);
        p = PlainSslSeconds(bench, data, count);
      } else {
        p = PlainSslSeconds(bench, data, count);
        o = MessengerSeconds(bench, data, count);
      }
      if (o < 0 || p < 0) return state.SkipWithError("send failed");
      ours = std::min(ours, o);
      plain = std::min(plain, p);
      ratios.push_back(p / o);
    }
    state.SetIterationTime(ours);
  }
  std::sort(ratios.begin(), ratios.end());
  const double bytes = static_cast<double>(count) * static_cast<double>(data.size());
  state.counters["MB/s"] = bytes / 1e6 / ours;
  state.counters["plain_MB/s"] = bytes / 1e6 / plain;
  state.counters["ratio_vs_plain"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_MessengerItemsVsPlainLoop)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A request whose body is one string, and the reply whose body is one int32.
class AskMessage : public CMessage {
 public:
  AskMessage() : CMessage(1) {}
  int32_t GetType() const override { return kAsk; }
  int Write(CStreamBase& stream) override {
    int rc = WriteHeader(stream);
    return rc != 0 ? rc : stream.WriteString("ask");
  }
  static constexpr int32_t kAsk = 1004;
};
class AnswerMessage : public CMessage {
 public:
  int32_t GetType() const override { return kAnswer; }
  int Read(CStreamBase& stream) override { return stream.ReadInt32(value); }
  int32_t value = 0;
  static constexpr int32_t kAnswer = 1005;
};

// Round trips per second: state.range(0) threads each ask and wait for the answer, over and
// over, through one messenger to a peer that answers each ask at once; and the process's CPU
// time per round trip (both ends, as the peer runs in this process).
void BM_RoundTripsFromThreads(benchmark::State& state) {
  Bench bench([](qb::peer::TestPeer& peer) {
    peer.SetRecording(false);
    peer.SetBodyReader(AskMessage::kAsk, qb::peer::Fields({qb::peer::Field::String}));
    peer.SetResponder(AskMessage::kAsk, [](const qb::peer::PeerMessage& request) {
      return qb::peer::PeerScript{qb::peer::PeerAction::Send(
          qb::peer::PeerWriter().Header(AnswerMessage::kAnswer, 1, request.id).Int32(1).Data())};
    });
  });
  if (!bench.peer) return state.SkipWithError("peer did not start");
  QuilletBackup_Client::CQBMessageFactory factory;
  factory.SetCreator(AnswerMessage::kAnswer, [](CItemReceiver*, int) { return new AnswerMessage(); });
  CMessengerPtr messenger = ConnectedMessenger(bench, factory);
  if (!messenger) return state.SkipWithError("no connection");
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 4000;
  std::atomic<int> failed{0};
  int64_t cpuMs = 0;
  for (auto _ : state) {
    const int64_t cpuBefore = qb::platform::ProcessCpuMs();
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
      askers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          AskMessage ask;
          int result = -1;
          int sent = 0;
          CMessage* answer = messenger->SendAndReceive(&ask, AnswerMessage::kAnswer, result, sent, 30000);
          if (!answer) {
            ++failed;
            return;
          }
          answer->Release();
        }
      });
    }
    for (std::thread& asker : askers) asker.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    cpuMs += qb::platform::ProcessCpuMs() - cpuBefore;
  }
  messenger.reset();
  if (failed.load() != 0) return state.SkipWithError("a round trip failed");
  const double roundTrips = static_cast<double>(threads) * kPerThread * static_cast<double>(state.iterations());
  state.counters["round_trips/s"] = benchmark::Counter(roundTrips, benchmark::Counter::kIsRate);
  state.counters["cpu_us/round_trip"] = static_cast<double>(cpuMs) * 1000.0 / roundTrips;
}
BENCHMARK(BM_RoundTripsFromThreads)->Arg(1)->Arg(5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
