// The connection state machine ("StateMgr" thread): logs in through the broker, renews the
// ticket before it expires, enters the storage server with it and then holds BackingUp, in
// which the scheduler runs jobs, until the next ticket or log-in is due. Failures wait
// (30 s to 5 min by result) and repeat the step. It owns the broker and the storage
// connection. "EXIT_SERVICE" from the broker stops the client in order and then tells the
// host the exit code; "RESET_JOBQ" fails every job.
// Thread-safe: the public operations may be called from any thread; the state steps and
// every broker and entry request run on "StateMgr". The lock is re-entrant. Stop cuts the
// broker request or the entry under way, so the thread ends within its wait; once stopping,
// no host slot is called. The destructor waits for the thread before its parts go.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "client/assembly/CBackupClientStateMgr.h"
#include "client/assembly/CRemoteBroker.h"
#include "client/assembly/CRemoteStorage.h"
#include "client/assembly/CStateClock.h"
#include "client/protocol/CAccountInfo.h"
#include "common/CBaseWorkerThread.h"
#include "common/CEventSourceBase.h"
#include "common/CTBCritSec.h"
#include "platform/Sync.h"

namespace QuilletBackup_Client {

class CQBMessageFactory;

class CRemoteClientStateMgr : public CBackupClientStateMgr, public CBaseWorkerThread {
 public:
  // Thread messages.
  enum : int {
    kMsgAuthorize = 0,
    kMsgStep = 2,
    kMsgWake = 3,
    kMsgReTicket = 4,
  };
  // The exit code that "EXIT_SERVICE" hands to the host.
  static constexpr int kExitServiceCode = -3333;
  static constexpr uint32_t kStopWaitMs = 5000;

  // Completes client with the broker, the storage connection and this machine. Neither is
  // owned; both must outlive this object, and so must env, the clocks and disk of them all
  // (the storage connection's files, the state machine's and the broker's wall clock).
  CRemoteClientStateMgr(CBackupClient* client, CQBMessageFactory* factory,
                        qb::platform::Env& env = qb::platform::Env::Default());
  ~CRemoteClientStateMgr() override;

  // Not owned; set before Start. The broker stamps its times with the same clock. Null
  // restores the clock over the Env this object was made with.
  void SetClock(CStateClock* clock);

  CBackupClient* GetClient() override { return m_client; }
  int Start(int paused) override;
  bool Stop() override;
  void CancelRequests() override;
  int32_t GetState() override;
  int32_t GetLinkResult() override { return m_linkResult.load(); }
  CEventSourceBase* GetStateEvents() override { return &m_stateEvents; }
  void OnBadTicket() override;
  void OnStorageUnavailable() override;
  void ForceReAuth() override;

  CRemoteBroker& GetBroker() { return m_broker; }
  CRemoteStorage& GetStorage() { return m_storage; }

  // Milliseconds until the earlier of the next ticket and the next log-in; 0 when due.
  int GetBackupForMS();

 protected:
  using CBaseWorkerThread::DoWork;
  int DoWork() override;
  int OnMessage(CWorkerThreadMessage* message) override;
  int ThreadLoop() override;

 private:
  void OnAuthorize();
  void OnGetTicket();
  void OnEnterStorage();
  // The wait after a log-in or ticket result, in milliseconds.
  int OnAuthResult(int32_t result);
  int OnEnterStorageResult(int32_t result);
  void NotifyAccountInfo(CAccountInfo* info, int32_t state);
  void ProcessMessages(CAccountInfo* info);
  // Stops the client in order on this thread and tells the host to exit.
  void ExitService();
  void ReTicket(bool force);
  void SetState(int32_t state);
  void Sleep(int waitMs);
  bool OnOwnThread() const;

  CEventSourceBase m_stateEvents;
  CBackupClient* const m_client;
  int32_t m_state = csAuthorizing;  // guarded by m_lock
  CRemoteBroker m_broker;
  CRemoteStorage m_storage;
  CCriticalSection m_lock;
  int32_t m_reTicket = 0;  // guarded by m_lock
  CAccountInfo m_accountInfo;
  CStateClock m_envClock;  // over the Env given
  CStateClock* m_clock = &m_envClock;
  std::atomic<bool> m_exiting{false};
  std::atomic<int32_t> m_linkResult{rcOk};
  // Signalled from Stop until the next Start: no broker request or entry connects meanwhile.
  qb::platform::Event m_stopping{true};
  std::atomic<std::thread::id> m_threadId{};
};

}  // namespace QuilletBackup_Client
