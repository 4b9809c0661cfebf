// Round trips per second between two processes: a status query (6) answered with a status
// (7) through the pipe server, driven by hand and through the service interface's
// GetFileStatus, beside a bare SOCK_SEQPACKET echo of the same request bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/CArchive.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "common/ipc/CPipeServer.h"
#include "common/ipc/CSyncBusMsg.h"
#include "platform/Clock.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "tray/uiclient/CQBServiceInterface.h"

namespace {

using qb::platform::LocalSocket;

// The query carries this as text. StatusService answers without reading it, so the figures include
// no file access on its side.
const char* kPath = "/home/ann/Documents/report.txt";

// A fresh folder, removed with its contents at the end of the benchmark.
class TempFolder {
 public:
  TempFolder() {
    char dir[] = "/tmp/qbbench.XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. On failure m_path stays empty
    // and the destructor removes nothing.
    if (mkdtemp(dir)) m_path = dir;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A forked process running body(control); it should end once control reads end of file,
// which happens when the parent lets the object go.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(int)>& body) {
    int fds[2];
    // If pipe or fork fails, m_pid stays -1 and Started() is false, which ends the callers'
    // connect loops at once.
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      // The child must drop its copy of the write end, or its own open descriptor would keep
      // control from ever reading end of file.
      close(fds[1]);
      body(fds[0]);
      // _exit skips exit handlers and the flushing of stdio buffers copied from the parent. The
      // parent's TempFolder is not destroyed here either, so the folder survives the child.
      _exit(0);
    }
    close(fds[0]);
    m_control = fds[1];
  }
  ~ChildProcess() {
    // Closing comes before waiting: a child blocked in WaitForEnd ends on this close, and waitpid
    // would otherwise hang.
    if (m_control >= 0) close(m_control);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
  int m_control = -1;
};

void WaitForEnd(int control) {
  char c;
  while (read(control, &c, 1) > 0) {
  }
}

CRefPtr<CBusMsg> Plain(int32_t type, const std::string& id) {
  CRefPtr<CBusMsg> message(new CBusMsg(type));
  message->AddString(id);
  return message;
}

CRefPtr<CSyncBusMsg> StatusQuery(const std::string& id) {
  CRefPtr<CSyncBusMsg> query(new CSyncBusMsg(MSG_GET_FILE_STATUS, id.c_str()));
  query->AddString(kPath);
  return query;
}

// The service's side of the status query.
class StatusService : public CCommListener {
 public:
  explicit StatusService(CServer* server) : m_server(server) {}
  void OnConnection(const std::string&) override {}
  void OnConnectionLost(const std::string&) override {}
  void OnConnectionClosed(const std::string&) override {}
  void OnMessage(const std::string& id, const qb::platform::PeerCredentials&, CRefPtr<CBusMsg> message) override {
    // Whatever is not a hello gets a MSG_FILE_STATUS, but the cookie and status fields follow only
    // for a real status query.
    CRefPtr<CBusMsg> reply(new CBusMsg(message->GetType() == MSG_HELLO ? MSG_WELCOME : MSG_FILE_STATUS));
    reply->AddString(kServiceSenderId);
    if (message->GetType() == MSG_GET_FILE_STATUS) {
      int32_t cookie = 0;
      message->GetInt(1, cookie);
      // The query's own cookie goes back in the reply, so that CSyncBusMsg::DeliverReply can match
      // it to the waiting query.
      reply->AddInt(cookie);
      // BM_StatusQueryThroughGetFileStatus treats a result other than 2 as a failure, so the two
      // values must change together.
      reply->AddInt(2);
      reply->AddInt(0);
    }
    m_server->SendMessage(id, reply.get());
  }

 private:
  CServer* m_server;
};

// The body of a child process that answers status queries on the pipe at path.
std::function<void(int)> StatusServiceAt(const std::string& path) {
  // The path is captured by copy, so the returned function does not depend on the caller's string.
  return [path](int control) {
    CPipeServer server(path);
    StatusService answers(&server);
    server.Start(&answers);
    WaitForEnd(control);
    // Stopped while answers still exists: locals are destroyed in reverse order, so the listener
    // goes before the server.
    server.Stop();
  };
}

void BM_StatusQueryThroughPipeServer(benchmark::State& state) {
  // Declared before service and so destroyed after it: the child has been waited for by the time
  // its socket's folder is removed.
  TempFolder folder;
  const std::string path = folder.Path() + "/run/QuilletBackupServicePipe";
  // Forked before the client is made, so the child inherits no copy of the connection.
  ChildProcess service(StatusServiceAt(path));
  const std::string id = "Global\\WinSta0_Default_ipc_bench_" + std::to_string(getpid());
  CRefPtr<CPipeConnection> client(new CPipeConnection(nullptr, id, path));
  const uint64_t deadline = qb::platform::MonotonicMs() + 10000;
  // The child may not be listening yet, so Init is retried every 5 ms for up to 10 seconds. Giving
  // up needs no branch here, as the welcome check below catches it.
  while (service.Started() && client->Init() != 1 && qb::platform::MonotonicMs() < deadline) {
    qb::platform::SleepMs(5);
  }
  CRefPtr<CBusMsg> hello = Plain(MSG_HELLO, id);
  hello->AddInt(0);
  int error = 0;
  CRefPtr<CBusMsg> welcome;
  if (client->SendMessage(hello.get())) welcome = client->PollForMessage(error, 5000);
  if (!welcome || welcome->GetType() != MSG_WELCOME) {
    state.SkipWithError("no welcome from the pipe server");
    return;
  }
  for (auto _ : state) {
    CRefPtr<CSyncBusMsg> query = StatusQuery(id);
    CRefPtr<CBusMsg> reply;
    if (client->SendMessage(query.get())) reply = client->PollForMessage(error, 5000);
    // The reply is delivered on this same thread before the wait, so a timeout of 0 is enough. The
    // null test has to come first, since the later calls use the reply.
    if (!reply || !CSyncBusMsg::DeliverReply(reply.get()) || !query->GetCookie()->WaitForReply(0)) {
      state.SkipWithError("status query unanswered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client->SendMessage(Plain(MSG_GOODBYE, id).get());
  client->Close();
}
// Rates use wall time because much of a round trip is spent in the other process, which this one's
// CPU time would not show.
BENCHMARK(BM_StatusQueryThroughPipeServer)->UseRealTime();

void BM_StatusQueryThroughGetFileStatus(benchmark::State& state) {
  TempFolder folder;
  // The service pipe and the check of its folder both live under the temporary root.
  setenv("QB_ROOT", folder.Path().c_str(), 1);
  // Asked for after QB_ROOT is set and before the fork, so the path follows the temporary root and
  // the child inherits the same setting.
  const std::string path = GetServicePipePath();
  ChildProcess service(StatusServiceAt(path));
  CServiceInterfaceOptions options;
  options.client.retryIntervalMs = 5;
  CQBServiceInterface ui(nullptr, options);
  ui.SetNotifyWindow(0);
  const uint64_t deadline = qb::platform::MonotonicMs() + 10000;
  // Unlike the hand-driven loop, this one only watches: the interface makes its own connection
  // attempts, with a retry interval of 5 ms set above.
  while (service.Started() && !ui.IsConnected() && qb::platform::MonotonicMs() < deadline) {
    qb::platform::SleepMs(5);
  }
  if (!ui.IsConnected()) {
    state.SkipWithError("no welcome through the service interface");
    unsetenv("QB_ROOT");
    return;
  }
  for (auto _ : state) {
    int32_t flags = -1;
    if (ui.GetFileStatus(kPath, &flags) != 2) {
      state.SkipWithError("status query unanswered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ui.SendGoodbye();
  // The variable belongs to the whole process, so both this end and the early return clear it for
  // the benchmarks that follow.
  unsetenv("QB_ROOT");
}
BENCHMARK(BM_StatusQueryThroughGetFileStatus)->UseRealTime();

void BM_BareSeqpacketEcho(benchmark::State& state) {
  TempFolder folder;
  const std::string path = folder.Path() + "/echo";
  ChildProcess echo([&](int) {
    LocalSocket listener, peer;
    // The child ignores its control pipe, so the 10 second limit on waiting for a client is what
    // lets it end, and the parent's waitpid return, if none connects.
    if (listener.Listen(path, 0600, 0700, 4) != 0 || listener.WaitReadable(10000) != 1 ||
        listener.Accept(peer) != 0) {
      return;
    }
    char buf[kBusMsgMaxBytes];
    for (;;) {
      ssize_t n = peer.Receive(buf, sizeof buf);
      // A Receive of 0 means the client has closed, the normal way out of this loop.
      if (n <= 0 || peer.Send(buf, static_cast<size_t>(n)) != 0) return;
    }
  });
  LocalSocket client;
  const uint64_t deadline = qb::platform::MonotonicMs() + 10000;
  while (echo.Started() && client.Connect(path, 5000) != 0 && qb::platform::MonotonicMs() < deadline) {
    qb::platform::SleepMs(5);
  }
  CArchiveWriter request;
  // Serialized once, outside the timed loop, so the loop measures the socket alone, while the
  // other two benchmarks also pay for building messages.
  StatusQuery("Global\\WinSta0_Default_ipc_bench_" + std::to_string(getpid()))->Serialize(request);
  char buf[kBusMsgMaxBytes];
  for (auto _ : state) {
    // SOCK_SEQPACKET keeps message boundaries, so one Receive returns one whole echo. Its length
    // is compared, not its contents.
    if (client.Send(request.Data().data(), request.Size()) != 0 ||
        client.Receive(buf, sizeof buf) != static_cast<ssize_t>(request.Size())) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // This close ends the echo child, and it must come before the ChildProcess destructor waits for
  // it.
  client.Close();
}
BENCHMARK(BM_BareSeqpacketEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Set before the benchmarks fork, so the children inherit it: a write to a closed peer then
  // returns an error instead of killing the process.
  qb::platform::IgnoreSigpipe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
