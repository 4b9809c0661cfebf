// The client end of the service pipe, kept open by a worker thread of its own (named by the
// client id). The worker connects, checks that the process listening is the one that owns
// the socket's folder, retries while the service is not listening, hands every message to
// the listener, sends a keep-alive every 30 seconds and reconnects after a loss. It waits on
// its queue and the socket together, at most a second at a time. Queued messages are sent by
// the worker, so a service that stops reading holds the worker, never the caller.
// SendMessage, QueueMessage, IsRunning and GetName are thread-safe; Start and Stop belong to
// the owner.
// The listener's callbacks run on the worker thread, except OnConnectionClosed after Stop,
// which runs on the stopping thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/CBaseWorkerThread.h"
#include "common/CTBCritSec.h"
#include "common/ipc/CCommListener.h"
#include "common/ipc/CPipeConnection.h"
#include "tray/uiclient/CClient.h"

struct CPipeClientOptions {
  // Pause between two connection attempts.
  uint32_t retryIntervalMs = 1000;
  // A keep-alive goes out when this many seconds have passed since the last one.
  int64_t keepAliveSeconds = 30;
  // Seconds since 1970 (the wall clock when empty); replaceable for tests.
  std::function<int64_t()> wallSeconds;
};

class CPipeClient : public CClient, public CBaseWorkerThread, public CPipeListener {
 public:
  // Messages that may wait for the worker at once; a service that reads nothing fills them.
  static constexpr int kMaxQueuedSends = 64;

  explicit CPipeClient(const std::string& pipeName, CPipeClientOptions options = {});
  // Stops with a 5000 ms limit.
  ~CPipeClient() override;

  int Start(CCommListener* listener) override;
  // 0 while no connection is open.
  int SendMessage(const CBusMsg* message) override;
  // 0 while no connection is open or kMaxQueuedSends messages wait already.
  int QueueMessage(const CBusMsg* message) override;
  int IsRunning() override;
  // Only while the thread runs: stops it (the connection is closed on the thread) and calls
  // the listener's OnConnectionClosed. A thread that does not end in time keeps running.
  void Stop(uint32_t timeoutMs) override;
  std::string GetName() const override { return CBaseWorkerThread::GetName(); }

  // A message read from the connection: handed to the listener with item 0 as the sender.
  void OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) override;

 protected:
  int Wait(uint32_t timeoutMs) override;
  int DoWork(int waitResult) override;
  int OnMessage(CWorkerThreadMessage* message) override;

 private:
  CRefPtr<CPipeConnection> CurrentConnection();
  void ConnectAttempt();
  bool PeerOwnsPipeFolder(CPipeConnection& connection);
  void HandleConnectionLost();
  void SendKeepAliveWhenDue();
  int64_t NowSeconds() const;

  const std::string m_pipeName;
  const CPipeClientOptions m_options;
  std::atomic<CCommListener*> m_listener{nullptr};
  CCriticalSection m_lock;
  CRefPtr<CPipeConnection> m_connection;  // guarded by m_lock
  std::atomic<int> m_queuedSends{0};
  int64_t m_lastKeepAlive = 0;            // worker thread only
  int m_attempts = 0;                     // worker thread only
};
