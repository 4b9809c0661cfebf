/*
 * Runs a request and reply port for one client on a local socket, and the client end that talks to
 * it. On the server, Open sizes the buffers and starts the thread; Run then waits on stop,
 * listener and client and hands the work to Admit or ServeRequest. Output is placed in m_reply
 * behind room for the header, which SendReply fills in last. An admitted client that is lost goes
 * through DropClient, which also forgets a half-sent scope. On the client, Connect must succeed
 * before SendMessage, and a failed exchange closes the socket until the next Connect.
 */
#include "platform/FilterPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace qb::platform {

namespace {
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kStopWaitMs = 5000;
constexpr int kBacklog = 4;
}  // namespace

FilterPort::FilterPort(std::string path, uint32_t requiredUid, FilterPortCallbacks callbacks)
    : m_path(std::move(path)), m_requiredUid(requiredUid), m_callbacks(std::move(callbacks)) {}

FilterPort::~FilterPort() { Close(); }

int FilterPort::Open() {
  if (int rc = m_listener.Listen(m_path, 0600, 0700, kBacklog)) return rc;
  // One byte more than the largest request shows a message that was cut.
  m_request.resize(kPortRequestHeaderSize + kPortMaxInput + 1);
  m_reply.resize(kPortReplyHeaderSize + kPortMaxOutput);
  if (!m_thread.Start("QBMonPort", [this](Event& stop) { Run(stop); })) {
    m_listener.Close();
    return EAGAIN;
  }
  return 0;
}

bool FilterPort::Close() {
  // The thread must have ended before the client and buffers are touched here, as they have no
  // lock. On false everything stays open for the thread still using it.
  if (!m_thread.Stop(kStopWaitMs)) return false;
  if (m_client.IsOpen()) DropClient();
  m_listener.Close();
  return true;
}

void FilterPort::Run(Event& stop) {
  // Requests are served at the priority of the reader that waits for them (best effort).
  SetCurrentThreadPriority(2);
  m_stop = &stop;
  for (;;) {
    // WaitAny's result is the position in this list: 0 stop, 1 listener, 2 client. The list is
    // rebuilt each pass because either handler may have opened or closed the client.
    std::vector<Waitable*> waits{&stop, &m_listener};
    if (m_client.IsOpen()) waits.push_back(&m_client);
    const int ready = WaitAny(waits, kInfinite);
    if (ready == 0 || ready == kWaitFailed) return;
    if (ready == 1) {
      Admit();
    } else if (ready == 2) {
      ServeRequest();
    }
  }
}

void FilterPort::Admit() {
  // The one client is taken into m_client; any other comer only hears its refusal.
  LocalSocket other;
  const bool busy = m_client.IsOpen();
  LocalSocket& newcomer = busy ? other : m_client;
  if (m_listener.Accept(newcomer) != 0) return;
  PeerCredentials peer;
  int32_t answer = kStatusSuccess;
  // Being busy is tested first, so a second comer gets the connection limit status whatever its
  // uid.
  if (busy) {
    answer = kStatusConnectionCountLimit;
  } else if (!newcomer.GetPeerCredentials(peer) || peer.uid != m_requiredUid) {
    answer = kStatusAccessDenied;
  }
  uint8_t bytes[kPortConnectAnswerSize];
  WritePortConnectAnswer(bytes, answer);
  // Set before the first send and kept for later replies, so a client that stops reading cannot
  // hold the port thread for good.
  newcomer.SetSendTimeout(kSendTimeoutMs);
  // Closing m_client here frees the place for the next comer. The connect callback has not run, so
  // disconnect is not called either.
  if (newcomer.Send(bytes, sizeof bytes) != 0 || answer != kStatusSuccess) {
    newcomer.Close();
    return;
  }
  m_connected.store(true);
  if (m_callbacks.connect) m_callbacks.connect();
}

void FilterPort::DropClient() {
  m_client.Close();
  // Without this, the next client's scope would begin with the folders this one left behind.
  m_scopeParts.clear();
  m_scopeNextPart = 0;
  m_connected.store(false);
  if (m_callbacks.disconnect) m_callbacks.disconnect();
}

bool FilterPort::SendReply(int32_t status, uint32_t bytes) {
  WritePortReplyHeader(m_reply.data(), status, bytes);
  return m_client.Send(m_reply.data(), kPortReplyHeaderSize + bytes) == 0;
}

void FilterPort::ServeRequest() {
  const ssize_t n = m_client.Receive(m_request.data(), m_request.size());
  if (n <= 0) {
    DropClient();
    return;
  }
  PortRequest request;
  // A count above the buffer size becomes length 0, so the view never reaches past m_request.
  const std::string_view message(reinterpret_cast<const char*>(m_request.data()),
                                 static_cast<size_t>(n) <= m_request.size() ? static_cast<size_t>(n) : 0);
  bool sent;
  if (!ReadPortRequest(message, request)) {
    sent = SendReply(kStatusInvalidParameter, 0);
  } else if (request.kind == kPortCommand || request.kind == kPortWaitCommand) {
    // On false no reply is due, and a client that hung up has already been dropped; dropping it
    // again would call disconnect twice.
    if (request.kind == kPortWaitCommand && m_callbacks.hold && !HoldRequest(*m_stop, request.input)) return;
    const uint32_t room = std::min<uint32_t>(request.outputLength, kPortMaxOutput);
    uint32_t bytes = 0;
    int32_t status = m_callbacks.message(request.input, m_reply.data() + kPortReplyHeaderSize,
                                         room, request.outputAlignment, bytes);
    // A callback that reports more than its room is cut to it: with room 100 and bytes 150, 100
    // are sent.
    sent = SendReply(status, std::min(bytes, room));
    if (m_callbacks.replied) m_callbacks.replied(sent);
  } else if (request.kind == kPortAttach) {
    sent = SendReply(m_callbacks.attach(std::string(request.input)), 0);
  } else if ((request.kind == kPortScope || request.kind == kPortScopePart) && m_callbacks.scope) {
    sent = SendReply(TakeScope(request), 0);
  } else if (request.kind == kPortList) {
    std::string all;
    // Each name ends in a zero byte: "/a" and "/b" give 6 bytes. With room for 5, the reply is a
    // status and no names.
    for (const std::string& mount : m_callbacks.list()) all.append(mount).push_back('\0');
    const uint32_t room = std::min<uint32_t>(request.outputLength, kPortMaxOutput);
    if (all.size() > room) {
      sent = SendReply(kStatusBufferTooSmall, 0);
    } else {
      std::memcpy(m_reply.data() + kPortReplyHeaderSize, all.data(), all.size());
      sent = SendReply(kStatusSuccess, static_cast<uint32_t>(all.size()));
    }
  } else {
    sent = SendReply(kStatusInvalidParameter, 0);
  }
  if (!sent) DropClient();
}

// Parts must come as 0, 1, 2 and so on, and a kPortScope request ends them. Part 0 with a, part 1
// with b, then kPortScope with c hands a, b, c to the callback. Part 0 may restart the series at
// any time; part 2 straight after part 0 is refused and discards what was kept.
int32_t FilterPort::TakeScope(const PortRequest& request) {
  uint32_t part = 0;
  std::vector<std::string> folders;
  if (!ReadPortScope(request.kind, request.input, part, folders) ||
      (request.kind == kPortScopePart && part != 0 && part != m_scopeNextPart)) {
    m_scopeParts.clear();
    m_scopeNextPart = 0;
    return kStatusInvalidParameter;
  }
  if (request.kind == kPortScopePart) {
    if (part == 0) m_scopeParts.clear();
    m_scopeParts.insert(m_scopeParts.end(), std::make_move_iterator(folders.begin()),
                        std::make_move_iterator(folders.end()));
    m_scopeNextPart = part + 1;
    return kStatusSuccess;
  }
  folders.insert(folders.begin(), std::make_move_iterator(m_scopeParts.begin()),
                 std::make_move_iterator(m_scopeParts.end()));
  m_scopeParts.clear();
  m_scopeNextPart = 0;
  return m_callbacks.scope(std::move(folders));
}

bool FilterPort::HoldRequest(Event& stop, std::string_view input) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    const uint64_t waited = MonotonicMs() - start;
    // The hold callback is asked again after every wake with the total time waited. If it allows
    // 500 ms in all and arrived is set at 120, it is asked with 120 and returns 380. The cap is
    // applied before the cast, so a very long wait does not wrap to a small number.
    const uint32_t more = m_callbacks.hold(input, static_cast<uint32_t>(std::min<uint64_t>(waited, kInfinite - 1)));
    if (more == 0) return true;
    std::vector<Waitable*> waits{&stop, &m_client};
    if (m_callbacks.arrived) waits.push_back(m_callbacks.arrived);
    const int ready = WaitAny(waits, more);
    if (ready == 0 || ready == kWaitFailed) return false;
    // A client that waits for its answer sends nothing: it hung up.
    if (ready == 1) {
      DropClient();
      return false;
    }
  }
}

int FilterPortClient::Connect(const std::string& path, uint32_t timeoutMs, int32_t& refusal) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Reset first, so that ECONNREFUSED with refusal still at success means the server itself sent
  // no refusal.
  refusal = kStatusSuccess;
  // CloseSocket rather than Close, which would lock m_lock a second time and deadlock.
  CloseSocket();
  m_server.Close();
  if (int rc = m_socket.Connect(path, timeoutMs)) return rc;
  PeerCredentials server;
  if (!m_socket.GetPeerCredentials(server) || server.uid != m_requiredUid) {
    CloseSocket();
    return EPERM;
  }
  // Held before the answer is read: the answer shows the process was still the server then.
  m_server.Open(server.pid);
  uint8_t answer[kPortConnectAnswerSize];
  const int ready = m_socket.WaitReadable(timeoutMs);
  const ssize_t n = ready == 1 ? m_socket.Receive(answer, sizeof answer) : -1;
  if (n != static_cast<ssize_t>(sizeof answer)) {
    CloseSocket();
    return ready == 0 ? ETIMEDOUT : EPROTO;
  }
  refusal = ReadPortConnectAnswer(answer);
  if (refusal != kStatusSuccess) {
    CloseSocket();
    return ECONNREFUSED;
  }
  m_reply.resize(kPortReplyHeaderSize + kPortMaxOutput);
  return 0;
}

int FilterPortClient::SendMessage(uint32_t kind, std::string_view input, void* output,
                                  uint32_t outputLength, uint32_t timeoutMs, int32_t& status,
                                  uint32_t& bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
  bytes = 0;
  if (!m_socket.IsOpen()) return ENOTCONN;
  // Only the offset within 4 bytes is sent: an output address ending in hex 6 gives 2.
  const auto alignment = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output) % 4);
  // Nothing has been sent yet, so the connection stays usable after EINVAL.
  if (!WritePortRequest(m_request, kind, outputLength, alignment, input)) return EINVAL;
  int rc = m_socket.Send(m_request.data(), m_request.size());
  if (rc == 0) {
    const int ready = m_socket.WaitReadable(timeoutMs);
    const ssize_t n = ready == 1 ? m_socket.Receive(m_reply.data(), m_reply.size()) : -1;
    PortReply reply;
    // Tested before n, which is -1 after a timeout too and would lead to a stale errno.
    if (ready == 0) {
      rc = ETIMEDOUT;
    } else if (n == 0) {
      rc = ECONNRESET;
    } else if (n < 0) {
      rc = errno ? errno : EPROTO;
    } else if (static_cast<size_t>(n) > m_reply.size() ||
               !ReadPortReply({reinterpret_cast<const char*>(m_reply.data()), static_cast<size_t>(n)}, reply) ||
               reply.output.size() > outputLength) {
      rc = EPROTO;
    } else {
      status = reply.status;
      bytes = static_cast<uint32_t>(reply.output.size());
      if (bytes) std::memcpy(output, reply.output.data(), bytes);
      return 0;
    }
  }
  // A reply that came late would otherwise be read as the answer to the next request.
  CloseSocket();
  return rc;
}

// Callers hold m_lock and take m_closeLock second. The inner lock keeps Shutdown, which skips
// m_lock, from acting on a socket while it is being closed.
void FilterPortClient::CloseSocket() {
  std::lock_guard<std::mutex> hold(m_closeLock);
  m_socket.Close();
}

// Waits for a request in flight; calling Shutdown first cuts that wait short.
void FilterPortClient::Close() {
  std::lock_guard<std::mutex> hold(m_lock);
  CloseSocket();
}

void FilterPortClient::Shutdown() {
  std::lock_guard<std::mutex> hold(m_closeLock);
  m_socket.Shutdown();
}

int32_t FilterPortClient::ServerPid() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_server.Pid();
}

bool FilterPortClient::SignalServer(int signal) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_server.Signal(signal);
}

// Holds m_lock for the whole wait, so other calls except Shutdown block until it ends.
bool FilterPortClient::WaitServerExit(uint32_t timeoutMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_server.WaitExit(timeoutMs);
}

// Tells only whether this end is open: a server that went away shows after the next SendMessage
// fails.
bool FilterPortClient::IsConnected() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_socket.IsOpen();
}

}  // namespace qb::platform
