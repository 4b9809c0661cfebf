// The service's pipe server. Its worker thread ("CPipeServer") accepts clients (at most
// kMaxPipeConnections at once, and kMaxPipeConnectionsPerUser of one user other than root
// and the service's own), keeps each in a pending list until it says hello, files it by the
// id of its hello, runs the health check and closes connections; the reader threads of the
// connections hand it every message. Connections are closed only on the worker thread.
//
// The worker and everything it touches live in a shared block of their own, held by this
// object, by the worker thread while it runs and by every connection it accepted: a worker
// or reader that does not stop within its bounded wait keeps that block alive, and nothing is
// freed under it when this object goes. Public operations are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/ipc/CPipeConnection.h"
#include "common/ipc/CServer.h"

constexpr size_t kMaxPipeConnections = 255;
// Connections one local user may hold at once (root and the service's own user excepted).
constexpr size_t kMaxPipeConnectionsPerUser = 16;
// A client silent this long is dropped (a client sends a keep-alive every 30 seconds).
constexpr int64_t kPipeMaxIdleSeconds = 60;

class CPipeServer : public CServer {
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

  // Accepted connections that have not said hello yet.
  size_t GetPendingCount();
  // The clock's time at the last health check that checked or touched the connections.
  int64_t GetLastHealthCheck() const;

 protected:
  void OnSendFailed(CConnection* connection) override;

 private:
  class CWorker;

  CPipeServer(std::shared_ptr<CConnectionRegistry> registry, const std::string& pipeName,
              CPipeConnection::Clock clock, int stepIntervalMs);

  const std::shared_ptr<CWorker> m_worker;
};
