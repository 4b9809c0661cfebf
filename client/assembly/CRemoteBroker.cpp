/*
 * Talks to the broker in single requests: each builds a messenger, registers it so that CutRequest
 * can reach it, connects, sends one message and waits for one reply. Authorize starts from nothing
 * and replaces all that is kept, while RefreshTicket renews the ticket and updates the existing
 * account record. The getters read the results under m_lock, which is not held while a request
 * waits on the network. m_requestLock guards only the pointer to the messenger under way.
 */
#include "client/assembly/CRemoteBroker.h"

#include "client/assembly/CBackupClient.h"
#include "client/assembly/CClientHost.h"
#include "client/assembly/CRulesReceiver.h"
#include "client/comm/CSSlStream.h"
#include "client/comm/MessageTypes.h"
#include "client/protocol/CGetTicket.h"
#include "client/protocol/CRequestAuthMessage.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;
using Brellix_CppComm::CMessenger;
using Brellix_CppComm::CMessengerPtr;

namespace {

// Wait mode counts as an answer with content: its account record and server messages are taken
// over like those of rcOk, although it gives no valid authorisation (see HasValidAuth).
bool CarriesAccountInfo(int32_t result) { return result == rcOk || result == rcClientWaitMode; }

}  // namespace

// Makes the messenger of a request reachable from CutRequest for the link's lifetime;
// declared after the messenger, so the link goes first.
class CRemoteBroker::CRequestLink {
 public:
  // There is one slot for the request under way, which is enough because Authorize and
  // RefreshTicket run on the same thread.
  CRequestLink(CRemoteBroker& broker, CMessenger* messenger) : m_broker(broker) {
    std::lock_guard<std::mutex> hold(m_broker.m_requestLock);
    m_broker.m_request = messenger;
  }
  ~CRequestLink() {
    std::lock_guard<std::mutex> hold(m_broker.m_requestLock);
    m_broker.m_request = nullptr;
  }
  CRequestLink(const CRequestLink&) = delete;
  CRequestLink& operator=(const CRequestLink&) = delete;

 private:
  CRemoteBroker& m_broker;
};

void CRemoteBroker::CutRequest() {
  // Held while the messenger disconnects, so its request cannot free it meanwhile.
  std::lock_guard<std::mutex> hold(m_requestLock);
  // Between requests the pointer is null and nothing is cut. A request that registers just after
  // this call is stopped by Connect instead, which sees the cancel event; that is why the event
  // has to be signalled first.
  if (m_request) m_request->DisConnect();
}

CRemoteBroker::CRemoteBroker(CBackupClient* client, Brellix_CppComm::CMessageFactory* factory,
                             const std::string& clientDataFolder)
    : m_host(client ? client->GetHost() : nullptr),
      m_client(client),
      m_factory(factory),
      m_clock(&qb::platform::WallSeconds) {
  std::string folder = clientDataFolder;
  AddTrailingBackslash(folder);
  m_tempFolder = folder + "temp";
  tbdprintf(TB_INFO, "CRemoteBroker, temp path: %s\n", m_tempFolder.c_str());
  // The mode is set again after MakeDirs so that a folder left from an earlier run gets 0700 too.
  // If either step fails the path is emptied, and GetTempFolder then answers "".
  if (!qb::platform::MakeDirs(m_tempFolder, 0700) || !qb::platform::SetFileMode(m_tempFolder, 0700)) {
    tbdprintf(TB_ERROR, "CRemoteBroker, failed creating temp path\n");
    m_tempFolder.clear();
  }
}

CRemoteBroker::~CRemoteBroker() = default;

void CRemoteBroker::SetReplyWaits(int authMs, int ticketMs) {
  m_authWaitMs = authMs;
  m_ticketWaitMs = ticketMs;
}

// Authorize gets this receiver back through the reply's GetReceiver and takes the rules file from
// it.
Brellix_CppComm::CItemReceiver* CRemoteBroker::CreateReceiver(int32_t type, int32_t, const char*, int& owns,
                                                              CMessage*) {
  owns = 0;
  if (type != mtAuthReply) return nullptr;
  owns = 1;
  return new CRulesReceiver(m_tempFolder);
}

Brellix_CppComm::CStreamBase* CRemoteBroker::CreateStream(CClientHost& host) {
  auto* stream = new Brellix_CppComm::CSSlStream(host.GetBrokerPort(), host.GetBrokerHost(), kStreamTimeoutMs,
                                                 host.IsEnabled() != 0, false, true, 0);
  stream->SetCaFile(host.GetCaFile());
  // Lets a signalled cancel event end a connect that is still waiting; CutRequest covers the wait
  // for the reply.
  stream->SetCancelEvent(m_cancel);
  return stream;
}

// An empty broker host name counts as no host, so a client that is not configured yet fails before
// a stream is made.
CClientHost* CRemoteBroker::UsableHost(const char* what) {
  if (m_host && !m_host->GetBrokerHost().empty()) return m_host;
  tbdprintf(TB_ERROR, "%s, no host!\n", what);
  return nullptr;
}

CMessengerPtr CRemoteBroker::NewMessenger(CClientHost& host) {
  CMessengerPtr messenger(new CMessenger(CreateStream(host), m_factory, "broker"));
  messenger->SetListener(this);
  return messenger;
}

bool CRemoteBroker::Connect(CMessenger& messenger, const char* what) {
  const int rc = IsCancelled() ? Brellix_CppComm::kMsgStreamError : messenger.Connect();
  // A cut that came while the connect ended keeps the request from being sent.
  if (rc == Brellix_CppComm::kMsgOk && !IsCancelled()) return true;
  tbdprintf(TB_WARN, "%s, failed to connect to broker: %d\n", what, rc);
  return false;
}

// Every way out after the reset stores its result in m_lastResult, through finish or under the
// lock at the end, because HasValidAuth depends on it.
int32_t CRemoteBroker::Authorize() {
  if (!m_client) return rcInternal;
  tbdprintf(TB_INFO, "CRemoteBroker::Authorize\n");
  {
    CTBCritSec hold(m_lock);
    // Frees the record that GetAccountInfo handed out, so a pointer from it must not be kept
    // across an authorisation. Until a reply arrives the getters answer an empty ticket, an empty
    // storage host and port -1.
    m_accountInfo.reset();
    m_ticket.clear();
    m_storageHost.clear();
    m_storagePort = -1;
    m_lastResult = rcUnknown;
  }
  auto finish = [this](int32_t result) {
    CTBCritSec hold(m_lock);
    m_lastResult = result;
    return result;
  };
  CClientHost* host = UsableHost("CRemoteBroker::Authorize");
  if (!host) return finish(rcInternal);
  CMessengerPtr messenger = NewMessenger(*host);
  CRequestLink link(*this, messenger.get());
  if (!Connect(*messenger, "CRemoteBroker::Authorize")) return finish(rcNetworkError);

  CRefPtr<CMessage> request(new CRequestAuthMessage(m_client->GetHostGuid(), host->GetAccountSecret(),
                                                    host->GetVersion(), host->GetRulesVersion(),
                                                    host->GetOSDescription()));
  int result = Brellix_CppComm::kMsgOk;
  int sent = 0;
  CRefPtr<CMessage> answer(messenger->SendAndReceive(request.get(), mtAuthReply, result, sent, m_authWaitMs));
  request.reset();
  if (!answer) {
    tbdprintf(TB_WARN, "CRemoteBroker::Authorize, no answer: %d (%s)\n", result,
              Brellix_CppComm::MsgResultText(result));
    // A reply of the wrong type shows that the broker was reached, so it is not reported as a
    // network error. The state machine then waits 60 seconds instead of 30.
    return finish(result == Brellix_CppComm::kMsgWrongReplyType ? rcInternal : rcNetworkError);
  }

  auto& reply = static_cast<CAuthReply&>(*answer);
  // Read before m_lock is taken, so that the host's code is not called under it.
  const int32_t hostRules = host->GetRulesVersion();
  CTBCritSec hold(m_lock);
  m_lastResult = reply.GetResult();
  if (!CarriesAccountInfo(m_lastResult)) {
    tbdprintf(TB_INFO, "CRemoteBroker::Authorize, result: %d\n", m_lastResult);
    return m_lastResult;
  }
  // The new record has to be in place before ParseMessages, which appends the server messages to
  // it.
  m_accountInfo = reply.DetachAccountInfo();
  ParseMessages(reply.GetServerMessages());
  m_accountInfo->m_result = m_lastResult;
  // One clock reading serves both times. With 1000 as the time, the next ticket is due at 4600 and
  // the next authorisation at 87400.
  m_authTime = m_clock();
  m_ticketTime = m_authTime;
  m_ticket = reply.GetTicket();
  m_storageHost = reply.GetStorageHost();
  m_storagePort = reply.GetStoragePort();
  tbdprintf(TB_INFO, "CRemoteBroker::Authorize, result: %d, ticket received, storage: %s:%d\n", m_lastResult,
            m_storageHost.c_str(), m_storagePort);
  // The file is taken only when the broker's rules version differs from the host's and the reply
  // really carried item bytes.
  if (hostRules != m_accountInfo->m_rulesVersion && reply.GetItemBytes() > 0) {
    tbdprintf(TB_INFO, "CRemoteBroker::Authorize new rules version: %d\n", m_accountInfo->m_rulesVersion);
    if (auto* rules = dynamic_cast<CRulesReceiver*>(reply.GetReceiver())) {
      m_accountInfo->m_rulesFile = rules->DetachRulesFile();
    }
  }
  return m_lastResult;
}

// Keeps the account record, storage server and authorisation time of the last Authorize. A refusal
// by the broker is only returned and leaves m_lastResult as it was.
int32_t CRemoteBroker::RefreshTicket() {
  if (!m_client) return rcInternal;
  tbdprintf(TB_INFO, "CRemoteBroker::RefreshTicket\n");
  CClientHost* host = UsableHost("CRemoteBroker::RefreshTicket");
  if (!host) return rcInternal;
  {
    CTBCritSec hold(m_lock);
    // The old ticket is dropped before the request, so GetTicket answers "" until a new one is
    // received, also after a failure.
    m_ticket.clear();
    if (m_accountInfo) m_accountInfo->m_serverMessages.clear();
  }
  CRefPtr<CMessage> request(new CGetTicket(m_client->GetHostGuid(), host->GetAccountSecret(), host->GetVersion(),
                                           host->GetOSDescription()));
  CMessengerPtr messenger = NewMessenger(*host);
  CRequestLink link(*this, messenger.get());
  if (!Connect(*messenger, "CRemoteBroker::RefreshTicket")) {
    CTBCritSec hold(m_lock);
    // A failed connect also ends the valid authorisation: the next-time getters answer 0 until an
    // Authorize succeeds.
    m_lastResult = rcNetworkError;
    return m_lastResult;
  }
  int result = Brellix_CppComm::kMsgOk;
  int sent = 0;
  CRefPtr<CMessage> answer(messenger->SendAndReceive(request.get(), mtGetTicketReply, result, sent, m_ticketWaitMs));
  request.reset();
  if (!answer) {
    tbdprintf(TB_WARN, "CRemoteBroker::RefreshTicket, no answer: %d (%s)\n", result,
              Brellix_CppComm::MsgResultText(result));
    return result == Brellix_CppComm::kMsgWrongReplyType ? rcInternal : rcNetworkError;
  }

  auto& reply = static_cast<CGetTicketReply&>(*answer);
  const int32_t replyResult = reply.GetResult();
  if (!CarriesAccountInfo(replyResult)) {
    tbdprintf(TB_INFO, "CRemoteBroker::RefreshTicket, result: %d\n", replyResult);
    return replyResult;
  }
  CTBCritSec hold(m_lock);
  ParseMessages(reply.GetServerMessages());
  m_ticketTime = m_clock();
  // In wait mode the ticket stays empty from the clearing above, though the ticket time moves on.
  if (replyResult == rcOk) m_ticket = reply.GetTicket();
  if (m_accountInfo) {
    m_accountInfo->m_result = replyResult;
    m_accountInfo->m_kept1 = reply.GetKept();
    m_accountInfo->m_restartFromBeginning = reply.GetRestartFromBeginning();
    m_accountInfo->m_newClientVersion = reply.GetNewClientVersion();
    m_accountInfo->m_updateAddress = reply.GetUpdateAddress();
    m_accountInfo->m_updateValue = reply.GetUpdateValue();
    m_accountInfo->m_reauthField = reply.GetReauthField();
  }
  tbdprintf(TB_INFO, "CRemoteBroker::RefreshTicket, result: %d, ticket %s\n", replyResult,
            replyResult == rcOk ? "received" : "withheld");
  return replyResult;
}

// Empty pieces are skipped and spaces are kept. "EXIT_SERVICE;;A" has 15 characters: the piece 0
// to 12 is stored, the empty one at 13 is skipped, "A" at 14 is stored, and start becomes 16,
// which ends the loop.
void CRemoteBroker::ParseMessages(const std::string& text) {
  tbdprintf(TB_INFO, "CRemoteBroker::ParseMessages %s\n", text.c_str());
  if (m_accountInfo) m_accountInfo->m_serverMessages.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      const std::string piece = text.substr(start, end - start);
      if (m_accountInfo) m_accountInfo->m_serverMessages.push_back(piece);
      tbdprintf(TB_INFO, "  message: %s\n", piece.c_str());
    }
    start = end + 1;
  }
}

// Call under m_lock. A record alone is not enough, since wait mode leaves one too.
bool CRemoteBroker::HasValidAuth() const { return m_accountInfo && m_lastResult == rcOk; }

std::string CRemoteBroker::GetTicket() {
  CTBCritSec hold(m_lock);
  return m_ticket;
}

int64_t CRemoteBroker::GetAuthTime() {
  CTBCritSec hold(m_lock);
  return HasValidAuth() ? m_authTime : 0;
}

// Not tied to a valid authorisation, unlike GetAuthTime: it keeps the time of the last accepted
// reply after a later failure.
int64_t CRemoteBroker::GetTicketTime() {
  CTBCritSec hold(m_lock);
  return m_ticketTime;
}

int64_t CRemoteBroker::GetNextAuthTime() {
  CTBCritSec hold(m_lock);
  return HasValidAuth() ? m_authTime + kReauthSeconds : 0;
}

int64_t CRemoteBroker::GetNextTicketTime() {
  CTBCritSec hold(m_lock);
  return HasValidAuth() ? m_ticketTime + kReticketSeconds : 0;
}

std::string CRemoteBroker::GetStorageHost() {
  CTBCritSec hold(m_lock);
  return m_storageHost;
}

int32_t CRemoteBroker::GetStoragePort() {
  CTBCritSec hold(m_lock);
  return m_storagePort;
}

int32_t CRemoteBroker::GetLastResult() {
  CTBCritSec hold(m_lock);
  return m_lastResult;
}

}  // namespace QuilletBackup_Client
