// One end of one connection of the service pipe, each bus message one socket message.
// A server end is made by the pipe server for an accepted client and has a reader thread
// that hands every message to its sink; a client end connects by path and is polled by its
// owner. Sends may come from any thread (serialised by the send lock); receiving happens
// on one thread only (the reader thread, or the owner's polling thread).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/CArchive.h"
#include "common/CBaseWorkerThread.h"
#include "common/CTBCritSec.h"
#include "common/ipc/CBusMsg.h"
#include "common/ipc/CCommListener.h"
#include "common/ipc/CConnection.h"
#include "platform/LocalSocket.h"

// A send that cannot go out within this time fails, so a peer that stops reading cannot
// hold the sender.
constexpr uint32_t kPipeSendTimeoutMs = 5000;

// The service pipe: $QB_ROOT/run/quilletbackup/QuilletBackupServicePipe.
std::string GetServicePipePath();

class CPipeConnection : public CConnection {
 public:
  // Seconds since 1970; replaceable so that idle times can be tested.
  using Clock = std::function<int64_t()>;

  // Server end on an accepted socket (ownership passes), owned by the server that accepted it.
  // The peer's credentials, its groups included, are read here. keepOwner holds the sink and
  // the owner alive as long as this connection, so a reader left running never outlives them.
  CPipeConnection(CPipeListener* sink, const std::string& name,
                  std::unique_ptr<qb::platform::LocalSocket> socket, CConnectionOwner* owner,
                  Clock clock = nullptr, std::shared_ptr<void> keepOwner = nullptr);
  // Client end. A HELLO given here sets the exempt flag from its item 1 (a debugged client
  // is never reported idle).
  CPipeConnection(CPipeListener* sink, const std::string& id, const std::string& pipeName,
                  const CBusMsg* hello = nullptr);
  ~CPipeConnection() override;

  int Init() override;
  int IsOpen() override;
  void Close() override;
  CRefPtr<CBusMsg> ReceiveMessage() override;
  int SendMessage(const CBusMsg* message) override;
  int64_t MarkActivity() override;
  int IsHealthy(int64_t maxIdleSeconds) override;
  void SetId(const std::string& id) override;

  // A whole waiting message, or nullptr. Waits up to waitMs for one (0: just looks). error
  // is set when the connection is closed, broken or sent something that is not a message.
  CRefPtr<CBusMsg> PollForMessage(int& error, uint32_t waitMs = 0);

  std::string GetDisplayName() const;
  bool IsExempt() const { return m_exempt; }
  // The socket, for a wait on input together with other objects (readable, or closed by the
  // peer); nullptr before Init. Valid while the connection is held and not closed.
  qb::platform::Waitable* GetWaitable() { return m_socket.get(); }

  // The reader thread of a server end. It holds a reference to its connection.
  class CConnThread : public CBaseWorkerThread {
   public:
    explicit CConnThread(CPipeConnection* connection);

   protected:
    // Wakes for a queued message or for input on the socket.
    int Wait(uint32_t timeoutMs) override;
    int DoWork(int waitResult) override;

   private:
    CRefPtr<CPipeConnection> m_conn;
  };

 private:
  mutable std::mutex m_nameLock;
  std::string m_displayName;  // guarded by m_nameLock

  CCriticalSection m_sendLock;  // serialises sends; guards m_socket's life and m_thread
  std::unique_ptr<qb::platform::LocalSocket> m_socket;
  std::atomic<bool> m_open{false};
  std::unique_ptr<CConnThread> m_thread;
  const std::string m_pipeName;
  const bool m_serverEnd;
  CConnectionOwner* const m_owner;
  CPipeListener* const m_sink;
  const std::shared_ptr<void> m_keepOwner;
  const Clock m_clock;
  std::atomic<int64_t> m_lastActivity{0};
  std::atomic<bool> m_named{false};  // a server end whose client has said hello
  bool m_exempt = false;
  std::array<char, kBusMsgMaxBytes> m_recvBuffer;  // used by the receiving thread only
  CArchiveWriter m_sendArchive;                    // guarded by m_sendLock
};
