// The service's pipe server. Its worker thread ("CPipeServer") accepts clients (at most
// kMaxPipeConnections at once), keeps each in a pending list until it says hello, files it
// by the id of its hello, runs the health check and closes connections; the reader threads
// of the connections hand it every message (OnPipeMessage). Connections are closed only on
// the worker thread. Public operations are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/CBaseWorkerThread.h"
#include "common/ipc/CAsyncPipeConnector.h"
#include "common/ipc/CPipeConnection.h"
#include "common/ipc/CServer.h"

constexpr size_t kMaxPipeConnections = 255;
// A client silent this long is dropped (a client sends a keep-alive every 30 seconds).
constexpr int64_t kPipeMaxIdleSeconds = 60;

class CPipeServer : public CServer, public CPipeListener, public CBaseWorkerThread {
 public:
  // Worker messages.
  static constexpr int MSG_RESET_CONNECTOR = 0;
  static constexpr int MSG_CLOSE_CONN = 1;
  static constexpr int MSG_LOST_CONN = 2;

  // clock gives the seconds the health check measures (the wall clock by default);
  // stepIntervalMs is how long the worker rests between steps while listening.
  explicit CPipeServer(const std::string& pipeName, CPipeConnection::Clock clock = nullptr,
                       int stepIntervalMs = 30000);
  ~CPipeServer() override;

  void Disconnect(const std::string& id, int notify) override;
  void DisconnectConnection(CConnection* connection, int notify) override;
  int CustomStart() override;
  void CustomStop() override;
  CCriticalSection& GetLock() override { return m_lock; }

  void OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) override;

  // Accepted connections that have not said hello yet.
  size_t GetPendingCount();
  // The clock's time at the last health check that checked or touched the connections.
  int64_t GetLastHealthCheck() const { return m_lastHealthCheck.load(); }

 protected:
  int Wait(uint32_t timeoutMs) override;
  int DoWork(int waitResult) override;
  int OnMessage(CWorkerThreadMessage* message) override;
  void OnSendFailed(CConnection* connection) override;

 private:
  void SetupConnector();
  void AcceptClient();
  void HealthCheck();
  void ClosePendingIdle();
  void HandleHello(CPipeConnection* connection, const std::string& id);
  void HandleGoodbye(CPipeConnection* connection, const std::string& id);
  // Caller holds m_lock. Takes the connection out of the pending list; false when absent.
  bool TakePending(CConnection* connection);
  void PostClose(CConnection* connection, int messageId, int notify);

  const std::string m_pipeName;
  const CPipeConnection::Clock m_clock;
  const int m_stepIntervalMs;
  std::unique_ptr<CAsyncPipeConnector> m_connector;  // worker thread only, or after it stopped
  CCriticalSection m_lock;
  std::vector<CRefPtr<CPipeConnection>> m_pending;  // guarded by m_lock
  std::atomic<int64_t> m_lastHealthCheck{0};
  std::atomic<bool> m_accepting{true};
};
