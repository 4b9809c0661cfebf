// A whole backup of a 256 MiB file through the backup client to the local peer over loopback
// TLS (the job's copy, pipeline, chunked upload and finish), by the backup job and by the
// second-generation job (unanswered chunks), beside the tools doing part of the
// same work on the same file in the same run: gzip -6 of the file, and a plain SSL_write loop
// sending the bytes the backup uploaded to the same peer. A second benchmark paces a backup at
// a quarter share and sets its wall time beside the unpaced one. Ratios above 1 mean the backup
// is faster. Files go to $QB_BENCH_DIR, else a new folder under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "TestBroker.h"
#include "TestCerts.h"
#include "TestPeer.h"
#include "TestStorage.h"
#include "bench/BenchRun.h"
#include "client/assembly/CBackupClient.h"
#include "client/assembly/CRemoteClientStateMgr.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/PipelineTestSupport.h"
#include "client/protocol/MessageCreators.h"
#include "client/protocol/TestClientHost.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Socket.h"

using namespace QuilletBackup_Client;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The main file's size: 256 MiB, or $QB_BENCH_BACKUP_MB.
uint64_t MainSize() {
  const char* given = getenv("QB_BENCH_BACKUP_MB");
  const uint64_t mb = given ? std::strtoull(given, nullptr, 10) : 0;
  return (mb ? mb : 256) * kMiB;
}
constexpr uint64_t kPacedSize = 16 * kMiB;
constexpr char kTicket[] = "TICKET-bench";

using qb::bench::Seconds;

// The folder, peers and client of the run, made once; the client stays backing up.
class Rig {
 public:
  Rig() {
    m_folder = qb::bench::MakeRunFolder("/tmp", "qbbackupbench");
    if (m_folder.empty()) return;
    setenv("QB_ROOT", (m_folder + "/root").c_str(), 1);
    m_caFile = m_folder + "/ca.pem";
    if (!m_ca.WriteCertFile(m_caFile)) return;
    const auto cert = m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
    m_brokerPeer = std::make_unique<qb::peer::TestPeer>(cert);
    m_storagePeer = std::make_unique<qb::peer::TestPeer>(cert);
    m_sinkPeer = std::make_unique<qb::peer::TestPeer>(cert);
    m_sinkPeer->SetMode(qb::peer::TestPeer::Mode::Sink);
    if (!m_brokerPeer->Start() || !m_storagePeer->Start() || !m_sinkPeer->Start()) return;
    m_storagePeer->SetRecordData(false);
    m_broker = std::make_unique<qb::peer::TestBroker>(*m_brokerPeer);
    m_storage = std::make_unique<qb::peer::TestStorage>(*m_storagePeer);
    m_storage->SetKeepData(false);
    m_storage->AddTicket(kTicket);
    qb::peer::PeerAuthReply auth;
    auth.storageHost = "localhost";
    auth.storagePort = m_storagePeer->Port();
    auth.ticket = kTicket;
    m_broker->SetAuthReply(auth);
    qb::peer::PeerTicketReply ticket;
    ticket.ticket = kTicket;
    m_broker->SetTicketReply(ticket);

    m_host.SetBroker("localhost", m_brokerPeer->Port());
    m_host.SetCaFile(m_caFile);
    m_host.SetUsagePct(100, 100);
    RegisterMessageCreators(m_factory);
    m_factory.SetReceiverCreator(&m_client);
    m_mgr = std::make_unique<CRemoteClientStateMgr>(&m_client, &m_factory);
    m_client.GetJobCompleteEvents()->AddSink(&m_completeSink);
    if (m_client.Start(0) != 1) return;
    const uint64_t deadline = qb::platform::MonotonicMs() + 30000;
    while (m_client.GetState() != csBackingUp && qb::platform::MonotonicMs() < deadline) qb::platform::SleepMs(5);
    m_ready = m_client.GetState() == csBackingUp;
  }
  ~Rig() {
    m_client.Stop();
    m_client.GetJobCompleteEvents()->RemoveSink(&m_completeSink);
    m_mgr.reset();
    if (!m_folder.empty()) std::system(("rm -rf '" + m_folder + "'").c_str());
  }

  bool Ready() const { return m_ready; }
  std::string File(const std::string& name) const { return m_folder + "/" + name; }
  qb::test::TestClientHost& Host() { return m_host; }

  // Backs path up (second: by the second-generation job) and waits for the job's end; the wall
  // time, or a negative value on failure.
  double Backup(const std::string& path, int compress, int second = 0) {
    std::unique_lock<std::mutex> hold(m_lock);
    const int before = m_completed;
    hold.unlock();
    const auto start = std::chrono::steady_clock::now();
    GUID id{};
    m_client.BackupThisFile(id, path, 0, compress, 0, second);
    hold.lock();
    if (!m_done.wait_for(hold, std::chrono::minutes(10), [&] { return m_completed > before; })) return -1;
    return m_lastResult == jrCompletedOk ? Seconds(start) : -1;
  }

  // What the peer stored for the newest version of path.
  int64_t StoredSize(const std::string& path) const {
    const auto versions = m_storage->Versions(path);
    return versions.empty() ? -1 : versions[0].storedSize;
  }

  // Wall time of sending bytes in 1 MiB writes over a plain TLS connection to the sink peer,
  // until the peer has them all; negative on failure.
  double PlainTls(uint64_t bytes) {
    int error = 0;
    qb::platform::FileHandle socket = qb::platform::ConnectTcp("127.0.0.1", m_sinkPeer->Port(), 30000, nullptr, error);
    if (!socket.IsOpen() || !qb::platform::SetNonBlocking(socket.Get(), false)) return -1;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context.get(), m_caFile.c_str(), nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    SSL_set_fd(ssl.get(), socket.Get());
    if (SSL_connect(ssl.get()) != 1) return -1;
    const std::string block(kMiB, 'd');
    const int64_t target = m_sinkPeer->SinkBytes() + static_cast<int64_t>(bytes);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < bytes;) {
      size_t n = 0;
      if (SSL_write_ex(ssl.get(), block.data(), std::min<uint64_t>(block.size(), bytes - sent), &n) != 1) return -1;
      sent += n;
    }
    const uint64_t deadline = qb::platform::MonotonicMs() + 60000;
    while (m_sinkPeer->SinkBytes() < target) {
      if (qb::platform::MonotonicMs() > deadline) return -1;
      qb::platform::SleepMs(1);
    }
    const double seconds = Seconds(start);
    SSL_shutdown(ssl.get());
    return seconds;
  }

 private:
  static void OnComplete(void* context, intptr_t value) {
    auto* rig = static_cast<Rig*>(context);
    std::lock_guard<std::mutex> hold(rig->m_lock);
    rig->m_lastResult = reinterpret_cast<const CJobInfo*>(value)->GetResult();
    ++rig->m_completed;
    rig->m_done.notify_all();
  }

  std::string m_folder;
  std::string m_caFile;
  qb::peer::TestCa m_ca{"QuilletBackup Bench CA"};
  std::unique_ptr<qb::peer::TestPeer> m_brokerPeer;
  std::unique_ptr<qb::peer::TestPeer> m_storagePeer;
  std::unique_ptr<qb::peer::TestPeer> m_sinkPeer;
  std::unique_ptr<qb::peer::TestBroker> m_broker;
  std::unique_ptr<qb::peer::TestStorage> m_storage;
  qb::test::TestClientHost m_host;
  CQBMessageFactory m_factory;
  CBackupClient m_client{&m_host};
  std::unique_ptr<CRemoteClientStateMgr> m_mgr;
  CEventSinkBase m_completeSink{this, &OnComplete};
  std::mutex m_lock;
  std::condition_variable m_done;
  int m_completed = 0;      // guarded by m_lock
  int32_t m_lastResult = 0;  // guarded by m_lock
  bool m_ready = false;
};

Rig& Shared() {
  static Rig rig;
  return rig;
}

// Document-like data written in 1 MiB pieces.
bool MakeFile(const std::string& path, uint64_t size, uint32_t seed) {
  qb::platform::FileHandle f = qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f.IsOpen()) return false;
  for (uint64_t done = 0; done < size; done += kMiB) {
    std::string piece = qb::test::MakeData(std::min<uint64_t>(kMiB, size - done), seed++);
    if (!qb::platform::WriteAll(f.Get(), piece.data(), piece.size())) return false;
  }
  return true;
}

// One full backup of a new file of MainSize() per run, compressed (first arg 1) or not (0), by
// the backup job (second arg 0) or the second-generation job (1).
void BM_BackupEndToEnd(benchmark::State& state) {
  Rig& rig = Shared();
  if (!rig.Ready()) return state.SkipWithError("client did not reach the storage peer");
  const int compress = static_cast<int>(state.range(0));
  const int second = static_cast<int>(state.range(1));
  static int files = 0;
  const std::string path = rig.File("main" + std::to_string(++files) + ".txt");
  if (!MakeFile(path, MainSize(), 7)) return state.SkipWithError("cannot write the file");
  double ours = 0;
  for (auto _ : state) {
    ours = rig.Backup(path, compress, second);
    if (ours < 0) return state.SkipWithError("the backup failed");
    state.SetIterationTime(ours);
  }
  const int64_t uploaded = rig.StoredSize(path);
  state.counters["MB/s"] = static_cast<double>(MainSize()) / 1e6 / ours;
  state.counters["uploaded_MB"] = static_cast<double>(uploaded) / 1e6;
  const double tls = rig.PlainTls(static_cast<uint64_t>(uploaded));
  if (tls > 0) {
    state.counters["ssl_write_MB/s"] = static_cast<double>(uploaded) / 1e6 / tls;
    state.counters["ratio_vs_ssl_write"] = tls / ours;
  }
  if (compress) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(("gzip -6 -c '" + path + "' > '" + path + ".gz'").c_str()) == 0) {
      const double gzip = Seconds(start);
      state.counters["gzip_MB/s"] = static_cast<double>(MainSize()) / 1e6 / gzip;
      state.counters["ratio_vs_gzip"] = gzip / ours;
    }
    unlink((path + ".gz").c_str());
  }
  unlink(path.c_str());
}
BENCHMARK(BM_BackupEndToEnd)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 16 MiB backup at a quarter of the processor and network, beside the same backup unpaced:
// the paced one should take about four times as long.
void BM_PacedBackup(benchmark::State& state) {
  Rig& rig = Shared();
  if (!rig.Ready()) return state.SkipWithError("client did not reach the storage peer");
  double paced = 0;
  double unpaced = 0;
  for (auto _ : state) {
    const std::string first = rig.File("paced100.txt");
    const std::string second = rig.File("paced25.txt");
    if (!MakeFile(first, kPacedSize, 11) || !MakeFile(second, kPacedSize, 11)) {
      return state.SkipWithError("cannot write the file");
    }
    rig.Host().SetUsagePct(100, 100);
    unpaced = rig.Backup(first, 1);
    rig.Host().SetUsagePct(25, 25);
    paced = rig.Backup(second, 1);
    rig.Host().SetUsagePct(100, 100);
    if (paced < 0 || unpaced < 0) return state.SkipWithError("the backup failed");
    state.SetIterationTime(paced);
    unlink(first.c_str());
    unlink(second.c_str());
  }
  state.counters["unpaced_s"] = unpaced;
  state.counters["paced_s"] = paced;
  state.counters["paced_vs_unpaced"] = paced / unpaced;
}
BENCHMARK(BM_PacedBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
