/*
 * Reaches a filter in another process over one port connection and turns errno values and port
 * statuses alike into HRESULTs. Load probes the port, starts the program only when nobody listens,
 * then polls until a connect succeeds, the program ends or time runs out. Commands, scope, attach
 * and list requests all pass through RoundTrip, which relies on a connection made earlier by Load
 * or Connect. m_others lets waits for records give way to other requests, and m_child, under
 * m_childLock, remembers the started program until it is reaped.
 */
#include "platform/FilterClient.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"

namespace qb::platform {

namespace {
// A probe of a port that may not exist, and the pause between the connects while a started
// program opens its port.
constexpr uint32_t kProbeMs = 1000;
constexpr uint32_t kRetryMs = 20;
constexpr uint32_t kListBytes = 65536;
}  // namespace

// m_port reads the uid from m_options, since the parameter has been moved from by then; this needs
// m_options to stay declared before m_port.
FilterClient::FilterClient(FilterClientOptions options) : m_options(std::move(options)), m_port(m_options.serverUid) {}

FilterClient::~FilterClient() { Close(); }

int32_t FilterClient::HresultFromStatus(int32_t status) {
  // A status not listed here gets one more bit when negative, so 0xC0000034 becomes 0xD0000034; a
  // positive one such as 0x00000103 becomes kHrOk.
  switch (status) {
    case kStatusSuccess: return kHrOk;
    case kStatusNoMoreEntries: return kHrNoMoreItems;
    case kStatusBufferTooSmall: return kHrInsufficientBuffer;
    case kStatusInvalidParameter: return kHrInvalidArg;
    case kStatusDatatypeMisalignment: return kHrNoAccess;
    case kStatusAccessDenied: return kHrAccessDenied;
    case kStatusConnectionCountLimit: return kHrConnectionCountLimit;
    case kStatusAlreadyAttached: return kHrAlreadyAttached;
    case kStatusNotSupported: return kHrNotSupported;
    case kStatusUnsuccessful: return kHrGenFailure;
    default: break;
  }
  // Other warnings and errors keep their code in the NT facility; successes are successes.
  return status < 0 ? static_cast<int32_t>(static_cast<uint32_t>(status) | 0x10000000u) : kHrOk;
}

int32_t FilterClient::HresultFromErrno(int error) {
  switch (error) {
    case 0: return kHrOk;
    case ENOENT: return kHrFileNotFound;
    case EACCES:
    case EPERM: return kHrAccessDenied;
    case ETIMEDOUT:
    case EAGAIN: return kHrTimeout;
    case EINVAL: return kHrInvalidArg;
    case ENOTCONN:
    case ECONNRESET:
    case ECONNREFUSED:
    case EPIPE: return kHrInvalidHandle;
    default: return kHrFail;
  }
}

int32_t FilterClient::ConnectOnce(uint32_t timeoutMs) {
  int32_t refusal = kStatusSuccess;
  const int rc = m_port.Connect(m_options.portPath, timeoutMs, refusal);
  if (rc == 0) return kHrOk;
  // ECONNREFUSED has two meanings: with a refusal status a server answered and turned the client
  // away, without one there is no server. Load depends on the difference, as it starts a program
  // only on kHrFileNotFound.
  if (rc == ECONNREFUSED && refusal != kStatusSuccess) return HresultFromStatus(refusal);
  // Nobody listens.
  if (rc == ENOENT || rc == ECONNREFUSED) return kHrFileNotFound;
  return HresultFromErrno(rc);
}

int32_t FilterClient::Load() {
  int32_t probe = ConnectOnce(kProbeMs);
  // The port serves one client: one that just went may not have been noticed yet.
  const uint64_t busyUntil = MonotonicMs() + m_options.loadWaitMs;
  while (probe == kHrConnectionCountLimit && MonotonicMs() < busyUntil) {
    SleepMs(kRetryMs);
    probe = ConnectOnce(kProbeMs);
  }
  if (probe == kHrOk) return kHrAlreadyRunning;
  // Someone serves the port but is refused or refuses: starting another program would not help.
  if (probe != kHrFileNotFound) return probe;

  // A program started as root must be one only root (or this user) can change.
  if (const int rc = CheckTrustedFile(m_options.programPath)) return HresultFromErrno(rc);
  const pid_t pid = SpawnProgram({m_options.programPath});
  if (pid < 0) return HresultFromErrno(errno);
  ProcessHandle child;
  child.Open(pid);
  {
    // Unload may read m_child from another thread.
    std::lock_guard<std::mutex> hold(m_childLock);
    m_child = pid;
  }
  const uint64_t deadline = MonotonicMs() + m_options.loadWaitMs;
  for (;;) {
    if (ConnectOnce(kProbeMs) == kHrOk) return kHrOk;
    const uint64_t now = MonotonicMs();
    // Tested after the connect, so one more try follows the last pause: with 5 ms left the pause
    // is cut from 20 to 5 ms, then the port is tried again before giving up.
    if (now >= deadline) break;
    // The pause between connects ends early when the program ends.
    if (child.WaitExit(static_cast<uint32_t>(std::min<uint64_t>(kRetryMs, deadline - now)))) {
      std::lock_guard<std::mutex> hold(m_childLock);
      if (ReapChild(pid)) m_child = -1;
      return kHrProcessAborted;
    }
  }
  // It never opened its port: it is asked to end rather than left half started.
  child.Signal(SIGTERM);
  // This wait gets a full loadWaitMs of its own, so with the default of 5000 a failed start can
  // take 10 seconds or more.
  child.WaitExit(m_options.loadWaitMs);
  std::lock_guard<std::mutex> hold(m_childLock);
  // The pid stays recorded unless the reaping succeeds.
  if (ReapChild(pid)) m_child = -1;
  return kHrTimeout;
}

int32_t FilterClient::Connect() {
  if (m_port.IsConnected()) return kHrOk;
  return ConnectOnce(m_options.replyWaitMs);
}

int32_t FilterClient::RoundTrip(uint32_t kind, const void* input, size_t inputSize, void* output,
                                uint32_t outputSize, uint32_t& bytesReturned) {
  bytesReturned = 0;
  int32_t status = kStatusSuccess;
  uint32_t bytes = 0;
  // While others wait their turn, a request that would wait for records is answered at once.
  const bool mayWait = kind == kPortWaitCommand;
  // Only kind changes; mayWait keeps its value, so a wait turned into a plain command is still not
  // counted in m_others.
  if (mayWait && m_others.load() > 0) kind = kPortCommand;
  // Counted before SendMessage, so that requests still queueing for the port are seen too. The
  // count must fall again on failure as well, or every later WaitMessage would be answered at
  // once.
  if (!mayWait) m_others.fetch_add(1);
  const int rc = m_port.SendMessage(kind, {static_cast<const char*>(input), inputSize}, output, outputSize,
                                    m_options.replyWaitMs, status, bytes);
  if (!mayWait) m_others.fetch_sub(1);
  // rc tells whether the exchange itself worked; status is the filter's own answer and means
  // something only when rc is 0.
  if (rc != 0) return HresultFromErrno(rc);
  bytesReturned = bytes;
  return HresultFromStatus(status);
}

int32_t FilterClient::SendMessage(const void* input, size_t inputSize, void* output, uint32_t outputSize,
                                  uint32_t& bytesReturned) {
  return RoundTrip(kPortCommand, input, inputSize, output, outputSize, bytesReturned);
}

int32_t FilterClient::WaitMessage(const void* input, size_t inputSize, void* output, uint32_t outputSize,
                                  uint32_t& bytesReturned) {
  return RoundTrip(kPortWaitCommand, input, inputSize, output, outputSize, bytesReturned);
}

int32_t FilterClient::SetScope(const std::vector<std::string>& folders, size_t* parts) {
  std::vector<PortScopeRequest> requests;
  if (parts) *parts = 0;
  if (!WritePortScope(folders, requests)) return kHrInvalidArg;
  // Set before anything is sent, so the caller learns the number of requests even when one of them
  // fails.
  if (parts) *parts = requests.size();
  for (const PortScopeRequest& request : requests) {
    uint32_t bytes = 0;
    const int32_t hr = RoundTrip(request.kind, request.input.data(), request.input.size(), nullptr, 0, bytes);
    if (HrFailed(hr)) return hr;
  }
  return kHrOk;
}

int32_t FilterClient::Attach(const std::string& mountPath) {
  uint32_t bytes = 0;
  return RoundTrip(kPortAttach, mountPath.data(), mountPath.size(), nullptr, 0, bytes);
}

int32_t FilterClient::ListVolumes(std::vector<std::string>& volumes) {
  volumes.clear();
  std::vector<char> buffer(kListBytes);
  uint32_t bytes = 0;
  const int32_t hr = RoundTrip(kPortList, nullptr, 0, buffer.data(), kListBytes, bytes);
  if (HrFailed(hr)) return hr;
  // Names are split at their NUL bytes: for "/", NUL, "/home", NUL, bytes is 8, the names start at
  // 0 and 2, and at ends at 8. A last name without a NUL runs up to bytes and is kept.
  size_t at = 0;
  while (at < bytes) {
    const auto end = std::find(buffer.begin() + static_cast<ptrdiff_t>(at), buffer.begin() + bytes, '\0');
    volumes.emplace_back(buffer.begin() + static_cast<ptrdiff_t>(at), end);
    at = static_cast<size_t>(end - buffer.begin()) + 1;
  }
  return kHrOk;
}

int32_t FilterClient::Unload() {
  m_port.Close();
  const int32_t pid = m_port.ServerPid();
  if (pid < 0) return kHrInvalidHandle;
  // A server inside this process would make the SIGTERM below hit the caller itself.
  if (pid == CurrentProcessId()) return kHrOk;
  m_port.SignalServer(SIGTERM);
  const bool ended = m_port.WaitServerExit(m_options.loadWaitMs);
  // Taken only after the wait, so that m_childLock is not held for up to loadWaitMs. Only a server
  // that Load started is reaped here.
  std::lock_guard<std::mutex> hold(m_childLock);
  if (m_child == pid && ReapChild(pid)) m_child = -1;
  return ended ? kHrOk : kHrTimeout;
}

void FilterClient::Shutdown() { m_port.Shutdown(); }

void FilterClient::Close() { m_port.Close(); }

bool FilterClient::IsConnected() { return m_port.IsConnected(); }

}  // namespace qb::platform
