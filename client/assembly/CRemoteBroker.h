// The broker client: authorises the installation and fetches tickets, each request over a
// short-lived TLS connection of its own, and keeps what the answers bring (ticket, storage
// server, times, account record, a new rules file). Authorize and RefreshTicket run on the
// state machine's thread; the getters and CutRequest may be called from any thread. The
// ticket and the account secret never reach a trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/assembly/CBroker.h"
#include "client/comm/CMessageFactory.h"
#include "client/comm/CMessenger.h"
#include "client/protocol/CAccountInfo.h"
#include "common/CTBCritSec.h"
#include "platform/Sync.h"

namespace QuilletBackup_Client {

class CBackupClient;
class CClientHost;

class CRemoteBroker : public CBroker, public Brellix_CppComm::CMessengerListener {
 public:
  static constexpr int kAuthWaitMs = 60000;
  static constexpr int kTicketWaitMs = 30000;
  static constexpr int kStreamTimeoutMs = 30000;
  static constexpr int64_t kReauthSeconds = 24 * 3600;
  static constexpr int64_t kReticketSeconds = 3600;

  // Seconds since the epoch.
  using Clock = std::function<int64_t()>;

  // client and factory are not owned. The temp folder for the rules file is
  // clientDataFolder + "temp", created (mode 0700) when missing.
  CRemoteBroker(CBackupClient* client, Brellix_CppComm::CMessageFactory* factory,
                const std::string& clientDataFolder);
  ~CRemoteBroker() override;
  CRemoteBroker(const CRemoteBroker&) = delete;
  CRemoteBroker& operator=(const CRemoteBroker&) = delete;

  // The receiver of AuthReply3's "rules" item (the reply owns it); nothing for other types.
  Brellix_CppComm::CItemReceiver* CreateReceiver(int32_t type, int32_t version, const char* itemName,
                                                 int& owns, Brellix_CppComm::CMessage* request) override;
  int32_t Authorize() override;
  int32_t RefreshTicket() override;
  std::string GetTicket() override;
  // 0 without an account record or when the last result is not 0.
  int64_t GetAuthTime() override;
  int64_t GetTicketTime() override;
  CAccountInfo* GetAccountInfo() override { return m_accountInfo.get(); }
  // When to authorise again, and when to fetch a new ticket; 0 under GetAuthTime's condition.
  virtual int64_t GetNextAuthTime();
  virtual int64_t GetNextTicketTime();

  std::string GetStorageHost();
  int32_t GetStoragePort();
  int32_t GetLastResult();
  const std::string& GetTempFolder() const { return m_tempFolder; }

  // Reading problems end the single request anyway; nothing to do.
  void OnMessengerProblem(int32_t) override {}

  // For tests: the clock of the authorisation and ticket times, and the reply waits.
  void SetClock(Clock clock) { m_clock = std::move(clock); }
  void SetReplyWaits(int authMs, int ticketMs);

  // Not owned; set before the first request. While it is signalled no request starts, and
  // the connect of a request under way ends at once.
  void SetCancelEvent(qb::platform::Event* cancel) { m_cancel = cancel; }
  // Ends the request under way, if any: its connect or its wait for the reply. Signal the
  // cancel event first, so that no new request starts.
  void CutRequest();

 protected:
  // A TLS stream to the host's broker, trusting the host's CA file besides the system store.
  virtual Brellix_CppComm::CStreamBase* CreateStream(CClientHost& host);

 private:
  class CRequestLink;

  // The host, or nullptr (traced as "<what>, no host!") without one or without a broker host.
  CClientHost* UsableHost(const char* what);
  // A new "broker" messenger over a new stream to the host's broker.
  Brellix_CppComm::CMessengerPtr NewMessenger(CClientHost& host);
  // Connects the request's messenger; false (traced) when it cannot connect or the requests
  // are cancelled.
  bool Connect(Brellix_CppComm::CMessenger& messenger, const char* what);
  bool IsCancelled() const { return m_cancel && m_cancel->IsSet(); }
  // Splits text at ";" into the record's server-message list. Under m_lock.
  void ParseMessages(const std::string& text);
  bool HasValidAuth() const;

  CClientHost* m_host;
  CBackupClient* m_client;
  Brellix_CppComm::CMessageFactory* m_factory;
  std::string m_tempFolder;
  Clock m_clock;
  std::atomic<int> m_authWaitMs{kAuthWaitMs};  // set by tests while requests run
  std::atomic<int> m_ticketWaitMs{kTicketWaitMs};
  qb::platform::Event* m_cancel = nullptr;

  std::mutex m_requestLock;
  Brellix_CppComm::CMessenger* m_request = nullptr;  // guarded by m_requestLock; under way

  CCriticalSection m_lock;  // guards the fields below
  int32_t m_lastResult = 1;
  int32_t m_storagePort = -1;
  std::string m_storageHost;
  std::unique_ptr<CAccountInfo> m_accountInfo;
  std::string m_ticket;
  int64_t m_authTime = 0;
  int64_t m_ticketTime = 0;
};

}  // namespace QuilletBackup_Client
