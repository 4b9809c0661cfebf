// The pipe front end's answers over the real service socket: status queries (6 -> 7) per
// second from another process, with the peer check and, in the same run, with it off; and
// one statistics request (18 -> 19) on a catalogue of 100,000 items, which the tray sends
// every 500 ms while its window is shown. Run as root, the querying process is uid 65534, so
// every check asks the kernel as that user; otherwise it is this process's user.
// Runs under a temporary QB_ROOT of its own.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "service/CUIComm.h"
#include "service/ServiceGlobals.h"
#include "service/ServiceHost.h"
#include "support/TempDir.h"
#include "trace/Trace.h"

namespace {

constexpr int kCatalogued = 100000;
constexpr int kQueriesPerRun = 2000;
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kWaitMs = 10000;

std::string g_file;  // a catalogued file every user may read
std::unique_ptr<CUIComm> g_checked;
std::unique_ptr<CUIComm> g_unchecked;

std::string SocketOf(const char* name) { return qb::platform::UnderRoot("/run/quilletbackup/") + name; }

// A client of this process that has said hello.
CRefPtr<CPipeConnection> Connect(const std::string& socket, const std::string& id) {
  CRefPtr<CPipeConnection> connection(new CPipeConnection(nullptr, id, socket));
  const uint64_t deadline = qb::platform::MonotonicMs() + kWaitMs;
  while (connection->Init() != 1) {
    if (qb::platform::MonotonicMs() > deadline) return nullptr;
    qb::platform::SleepMs(10);
  }
  CRefPtr<CBusMsg> hello(new CBusMsg(MSG_HELLO));
  hello->AddString(id);
  hello->AddInt(0);
  connection->SendMessage(hello.get());
  return connection;
}

// The next message of type, or nullptr.
CRefPtr<CBusMsg> Await(CPipeConnection& connection, int32_t type) {
  for (;;) {
    int error = 0;
    CRefPtr<CBusMsg> message = connection.PollForMessage(error, kWaitMs);
    if (error || !message || message->GetType() == type) return message;
  }
}

// The querying process: count status queries one after another; writes the seconds they took
// to the file out.
int RunClient(const std::string& socket, const std::string& path, int count, const std::string& out) {
  if (::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return 3;
    }
  }
  const std::string id = "Global\\console_default_pipe_bench_" + std::to_string(::getpid());
  CRefPtr<CPipeConnection> connection = Connect(socket, id);
  if (!connection || !Await(*connection, MSG_WELCOME)) return 4;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    CRefPtr<CBusMsg> query(new CBusMsg(MSG_GET_FILE_STATUS));
    query->AddString(id);
    query->AddInt(i);
    query->AddString(path);
    if (!connection->SendMessage(query.get()) || !Await(*connection, MSG_FILE_STATUS)) return 5;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return qb::platform::WriteFileAtomic(out, std::to_string(took.count()), 0644) ? 0 : 6;
}

// The service's components with a catalogue of kCatalogued items; false when they cannot be made.
bool MakeMachine(qb::test::ServiceHost& host) {
  const std::string data = qb::platform::UnderRoot("/data/");
  std::string why;
  if (!host.Start(data, nullptr, why)) return false;
  g_file = data + "report.txt";
  qb::platform::WriteFileAtomic(g_file, "some text\n", 0644);
  // Others pass through the root to the socket and the file.
  ::chmod(qb::platform::Root().c_str(), 0711);
  qb::platform::MakeDirs(qb::platform::UnderRoot("/run"), 0755);
  ::chmod(qb::platform::UnderRoot("/run").c_str(), 0755);
  CFileList& fileList = *g_fileList.Get();
  fileList.AddItem(g_file, 0);
  for (int i = 1; i < kCatalogued; ++i) {
    fileList.AddItem("/home/user/documents/folder" + std::to_string(i / 100) + "/note" + std::to_string(i % 100) +
                         ".odt",
                     0);
  }
  for (bool checked : {true, false}) {
    CUICommParts parts;
    parts.pipePath = SocketOf(checked ? "checked" : "unchecked");
    parts.checkPeers = checked;
    auto comm = std::make_unique<CUIComm>(parts);
    comm->Start();
    (checked ? g_checked : g_unchecked) = std::move(comm);
  }
  return true;
}

// One run of kQueriesPerRun queries by another process; the time it measured, or -1.
double TimeQueries(const std::string& socket) {
  const std::string folder = qb::platform::UnderRoot("/tmp/");
  qb::platform::MakeDirs(folder, 0755);
  ::chmod(folder.c_str(), 01777);
  const std::string out = folder + "queries.out";
  qb::platform::RemoveFile(out);
  const int code = qb::platform::RunProgram(
      {qb::platform::ProgramPath(), "--client", socket, g_file, std::to_string(kQueriesPerRun), out}, 60000);
  std::string text;
  if (code != 0 || !qb::platform::ReadFileToString(out, text)) return -1;
  return std::atof(text.c_str());
}

void StatusQueries(benchmark::State& state, const char* socket) {
  for (auto _ : state) {
    const double seconds = TimeQueries(SocketOf(socket));
    if (seconds <= 0) {
      state.SkipWithError("the querying process failed");
      return;
    }
    state.SetIterationTime(seconds / kQueriesPerRun);
  }
  state.counters["queries_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StatusQueryWithPeerCheck(benchmark::State& state) { StatusQueries(state, "checked"); }
BENCHMARK(BM_StatusQueryWithPeerCheck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_StatusQueryWithoutPeerCheck(benchmark::State& state) { StatusQueries(state, "unchecked"); }
BENCHMARK(BM_StatusQueryWithoutPeerCheck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_BackupStatsOn100kCatalogue(benchmark::State& state) {
  const std::string id = "Global\\console_default_pipe_bench_stats_" + std::to_string(::getpid());
  CRefPtr<CPipeConnection> connection = Connect(SocketOf("checked"), id);
  if (!connection || !Await(*connection, MSG_WELCOME)) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    CRefPtr<CBusMsg> request(new CBusMsg(MSG_REQUEST_BACKUP_STATS));
    request->AddString(id);
    connection->SendMessage(request.get());
    if (!Await(*connection, MSG_STATS)) {
      state.SkipWithError("no answer");
      return;
    }
  }
}
BENCHMARK(BM_BackupStatsOn100kCatalogue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qb::platform::IgnoreSigpipe();
  tbdSetDebugLevel(TB_ERROR);
  tbdSetCategoryState(0, TB_ERROR);
  if (argc == 6 && std::string(argv[1]) == "--client") {
    return RunClient(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  }

  char root[] = "/tmp/qbpipebench.XXXXXX";
  if (!mkdtemp(root)) return 2;
  setenv("QB_ROOT", root, 1);
  int rc = 1;
  {
    qb::test::ServiceHost host;
    if (MakeMachine(host)) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    }
    for (auto* comm : {&g_checked, &g_unchecked}) {
      if (*comm) (*comm)->Stop();
      comm->reset();
    }
    host.Stop();
  }
  qb::test::RemoveTree(root);
  return rc;
}
