// The communication port of a file filter, both ends, over a SOCK_SEQPACKET socket with the
// framing of FilterPortEnvelope.h.
//
// FilterPort, the server: the socket lives in a folder that only its own user may enter
// (0700); one client at a time, and only one whose uid is the one required; a second client
// or another uid gets a refusal and is closed. Requests are answered one at a time by the
// callbacks on the port thread ("QBMonPort", at the highest priority, as the reader it
// serves). Open and Close are called by the owner.
//
// FilterPortClient, the client: connects, checks that the server runs as the uid required
// and accepted, then carries one request and its reply at a time. Its calls are thread-safe
// (serialised), except that Shutdown does not wait for a request in flight: it wakes it.
// The server's process is held from the connect on (a pidfd), so that it can be signalled
// and waited for, also after the connection closed, without reaching another process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FilterPortEnvelope.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "platform/StoppableThread.h"

namespace qb::platform {

struct FilterPortCallbacks {
  std::function<void()> connect;
  std::function<void()> disconnect;
  // A kPortCommand request: writes at most outputLength bytes at output and sets bytes;
  // returns the status.
  std::function<int32_t(std::string_view input, uint8_t* output, uint32_t outputLength,
                        uint32_t outputAlignment, uint32_t& bytes)>
      message;
  // After each kPortCommand reply: whether it reached the client.
  std::function<void(bool sent)> replied;
  std::function<int32_t(const std::string& mountPath)> attach;
  std::function<std::vector<std::string>()> list;
  // A whole scope, also one that came in parts.
  std::function<int32_t(std::vector<std::string> folders)> scope;
  // A kPortWaitCommand request: how much longer its answer may wait (0: answer now), after
  // waitedMs; the wait ends early when arrived is set or the client goes.
  std::function<uint32_t(std::string_view input, uint32_t waitedMs)> hold;
  Waitable* arrived = nullptr;
};

class FilterPort {
 public:
  FilterPort(std::string path, uint32_t requiredUid, FilterPortCallbacks callbacks);
  ~FilterPort();
  FilterPort(const FilterPort&) = delete;
  FilterPort& operator=(const FilterPort&) = delete;

  // Listens at the path (folder 0700, socket 0600) and starts the port thread. 0, or an
  // errno value with nothing listening.
  int Open();
  // Stops the port thread (bounded wait) and closes the client and the socket. False when
  // the thread was left running; the port must then not be freed.
  bool Close();
  bool IsClientConnected() const { return m_connected.load(); }

 private:
  void Run(Event& stop);
  void Admit();
  void ServeRequest();
  // Holds a kPortWaitCommand request as its callback asks; false when the port stops or the
  // client went meanwhile.
  bool HoldRequest(Event& stop, std::string_view input);
  void DropClient();
  bool SendReply(int32_t status, uint32_t bytes);
  // A kPortScope or kPortScopePart request: kept while parts come, handed to the callback
  // once whole. Its status.
  int32_t TakeScope(const PortRequest& request);

  const std::string m_path;
  const uint32_t m_requiredUid;
  const FilterPortCallbacks m_callbacks;
  LocalSocket m_listener;
  LocalSocket m_client;  // port thread only
  std::atomic<bool> m_connected{false};
  std::vector<uint8_t> m_request;  // port thread only
  std::vector<uint8_t> m_reply;    // port thread only
  Event* m_stop = nullptr;         // port thread only: its stop event
  std::vector<std::string> m_scopeParts;  // port thread only: folders of the parts so far
  uint32_t m_scopeNextPart = 0;           // port thread only
  StoppableThread m_thread;
};

class FilterPortClient {
 public:
  explicit FilterPortClient(uint32_t requiredServerUid = 0) : m_requiredUid(requiredServerUid) {}
  FilterPortClient(const FilterPortClient&) = delete;
  FilterPortClient& operator=(const FilterPortClient&) = delete;

  // Connects within timeoutMs. 0 once accepted; ENOENT or ECONNREFUSED when nobody listens;
  // EPERM when the server is not the uid required; ECONNREFUSED with refusal set to the
  // server's status when it refused; ETIMEDOUT or EPROTO for a missing or bad answer.
  int Connect(const std::string& path, uint32_t timeoutMs, int32_t& refusal);
  // One request and its reply within timeoutMs; the output alignment sent is that of
  // output. 0 with status and bytes set (at most outputLength bytes copied to output), or an
  // errno value after which the connection is closed: ENOTCONN, EPIPE or ECONNRESET when
  // the server went, ETIMEDOUT, EPROTO for a malformed reply.
  int SendMessage(uint32_t kind, std::string_view input, void* output, uint32_t outputLength,
                  uint32_t timeoutMs, int32_t& status, uint32_t& bytes);
  void Close();
  bool IsConnected();
  // Ends the connection in both directions without waiting for the request in flight, which
  // then fails with ECONNRESET. Any thread.
  void Shutdown();

  // The server's pid as the last connect saw it, or -1.
  int32_t ServerPid();
  // Sends a signal to the server of the last connect; false when it has ended or none was
  // connected.
  bool SignalServer(int signal);
  // Waits up to timeoutMs for the server of the last connect to end; true once it has.
  bool WaitServerExit(uint32_t timeoutMs);

 private:
  void CloseSocket();

  const uint32_t m_requiredUid;
  std::mutex m_lock;
  std::mutex m_closeLock;        // held to close the socket, and by Shutdown
  LocalSocket m_socket;          // guarded by m_lock; closed also under m_closeLock
  std::string m_request;         // guarded by m_lock
  std::vector<uint8_t> m_reply;  // guarded by m_lock
  ProcessHandle m_server;        // guarded by m_lock
};

}  // namespace qb::platform
