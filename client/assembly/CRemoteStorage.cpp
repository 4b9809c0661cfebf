/*
 * Holds the one messenger connection to the storage server and feeds the jobs that use it.
 * OnAccountInfo installs the stream once the state is csBackingUp; Enter then connects and
 * presents the ticket, and only an rcOk reply sets m_connected, which requests test through
 * IsEntered. Answers return to the caller waiting in Request or AwaitFileStatus, while chunks,
 * progress and server commands arrive through ReceiveItem and OnMessage, which look up the job by
 * transfer id. Lost connections and refused tickets are passed up to the state manager. Job
 * pointers belong to the queues, and m_replyLock guards the reply kept from Enter.
 */
#include "client/assembly/CRemoteStorage.h"

#include <strings.h>

#include <cinttypes>
#include <vector>

#include "client/assembly/CBackupClient.h"
#include "client/assembly/CBackupClientStateMgr.h"
#include "client/assembly/CClientHost.h"
#include "client/assembly/CRemoteBroker.h"
#include "client/comm/CMessageBuffer.h"
#include "client/comm/CSSlStream.h"
#include "client/comm/CommResults.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CChunkReceiver.h"
#include "client/jobs/CDebugJobDumper.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CPipelineReceiver.h"
#include "client/jobs/CRemoteDownloadJob.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/CAccountInfo.h"
#include "client/protocol/CDude_FileHasBeenDeleted.h"
#include "client/protocol/CEnterStorageMessage.h"
#include "client/protocol/CGetChunk.h"
#include "client/protocol/CGetFileStatus.h"
#include "client/protocol/CGetListing.h"
#include "client/protocol/CPropertyBag.h"
#include "client/protocol/CServerProgress.h"
#include "client/protocol/CServerToClient.h"
#include "client/protocol/CSetClientProperties.h"
#include "client/protocol/CTransferChunk.h"
#include "common/CLineText.h"
#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;
using Brellix_CppComm::CStreamBase;

namespace {

// The storage stream's time-out for connecting.
constexpr int32_t kStreamTimeoutMs = 30000;

// sub brings its own leading slash, so a trailing separator is taken off the storage path first:
// "/data/q" with "/temp" gives "/data/q/temp".
std::string Folder(const std::string& storagePath, const char* sub) {
  std::string path = storagePath;
  RemoveTrailingBackslash(path);
  return path + sub;
}

// Ignores case, so a job id or a server text matches in upper or lower case.
bool SameText(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The event value is a CBackupClient pointer cast to intptr_t, the form in which
// OnEnteredBackingUp fires it. Whoever fires this event source must pass that type, as nothing
// here can check it.
void OnStateEvent(void* context, intptr_t value) {
  static_cast<CRemoteStorage*>(context)->OnStateChangeEvent(reinterpret_cast<CBackupClient*>(value));
}

}  // namespace

// Reads a listing item into the request's local file through inflate; owned by the reply.
class CRemoteStorage::CListingReceiver : public Brellix_CppComm::CItemReceiver {
 public:
  explicit CListingReceiver(const std::string& localFile) : m_receiver(CreateListingReceiver(localFile)) {}

  // The reply counts as good only if both the receive and the pipeline's Finish succeed. The
  // pipeline is closed in either case.
  int ReceiveItem(CStreamBase& stream, CMessage* message, int64_t& bytes) override {
    bool ok = m_receiver->ReceiveItem(stream, message, bytes) != 0;
    CPipelineElement* pipeline = m_receiver->GetPipeline();
    // Finish stands first in the expression so that it runs even after a failed receive; with ok
    // in front, a failure would skip it.
    ok = pipeline->Finish() && ok;
    pipeline->Close();
    return ok ? 1 : 0;
  }

 private:
  std::unique_ptr<CPipelineReceiver> m_receiver;
};

// The messenger starts with a null stream; ReplaceStreamIfNeeded supplies the real one when the
// broker's storage address is known. The factory, broker, client and state manager are kept as
// plain pointers and are not deleted here.
CRemoteStorage::CRemoteStorage(CBackupClient* client, CRemoteBroker* broker, CBackupClientStateMgr* stateMgr,
                               Brellix_CppComm::CMessageFactory* factory, CEventSourceBase* stateEvents,
                               const std::string& storagePath, int32_t socketBufferSize, qb::platform::Env& env)
    : CJobRunner(storagePath, this),
      m_stateSink(this, &OnStateEvent),
      m_client(client),
      m_broker(broker),
      m_stateMgr(stateMgr),
      m_factory(factory),
      m_messenger(new Brellix_CppComm::CMessenger(nullptr, factory, "storage")),
      m_tempPath(Folder(storagePath, "/temp")),
      m_sigCache(Folder(storagePath, "/sigcache"), env),
      m_socketBufferSize(socketBufferSize),
      m_stateEvents(stateEvents),
      m_kinds(&m_builtInKinds),
      m_env(&env) {
  SetQueueEnv(env);
  m_messenger->AddHandler(this);
  m_messenger->SetListener(this);
  tbdprintf(TB_INFO, "CRemoteStorage storage path: %s\n", storagePath.c_str());
  // The mode is set again after the folder is made, so 0700 is asked for also where the folder
  // already existed. On failure the path is emptied, which DeleteOrphanedTempFiles takes as having
  // nothing to sweep.
  if (!qb::platform::MakeDirs(m_tempPath, 0700) || !qb::platform::SetFileMode(m_tempPath, 0700)) {
    tbdprintf(TB_ERROR, "CRemoteStorage, failed creating temp path\n");
    m_tempPath.clear();
  }
  tbdprintf(TB_INFO, "CRemoteStorage, temp path: %s\n", m_tempPath.c_str());
  // If one of these four is null, the object does not subscribe to state changes, so
  // OnStateChangeEvent is not called through this source.
  if (client && broker && factory && stateEvents) stateEvents->AddSink(&m_stateSink);
}

// The order matters. Jobs are stopped first because they still use the messenger; then the sink
// goes, so no state event reaches an object being torn down; last, the connection is cut before
// the handler is removed.
CRemoteStorage::~CRemoteStorage() {
  if (IsRunning()) Shutdown();
  if (m_stateEvents) m_stateEvents->RemoveSink(&m_stateSink);
  m_messenger->DisConnect();
  m_messenger->RemoveHandler(this);
}

// Null brings back the built-in kinds, so m_kinds is never null and the job makers use it
// unchecked. The object passed in is not owned and must live as long as it is set here.
void CRemoteStorage::SetJobKinds(CJobKinds* kinds) { m_kinds = kinds ? kinds : &m_builtInKinds; }

int CRemoteStorage::Start(int paused) {
  // Forces the next ReplaceStreamIfNeeded to make a stream even if host and port are the same as
  // before.
  m_newStream.store(1);
  return CJobRunner::Start(paused);
}

// The request makers here call this for each message they build, so a renewed ticket goes out with
// the next request and no new connection is needed for it.
std::string CRemoteStorage::GetBrokerTicket() { return m_client ? m_client->GetBrokerTicket() : "NullBrokerTicket"; }

// Needs both the BackingUp state and a connection on which Enter was accepted. Enter, Leave,
// OnMessengerProblem, ReplaceStreamIfNeeded and OnShutdown clear m_connected before they touch the
// connection, so this already says no while the connection is being cut.
bool CRemoteStorage::IsEntered() const { return IsBackingUp() && m_connected.load(); }

// 0 has two meanings: nothing is waiting for an answer, or the storage is not entered. Callers
// that care must ask IsEntered too.
uint64_t CRemoteStorage::GetUnansweredMs() const { return IsEntered() ? m_messenger->GetUnansweredMs() : 0; }

// Sends a cheap status request for "/" to make the server show that it is alive. Nothing is sent
// while an earlier request is unanswered, since that answer would prove the same. With silentMs
// 60000, a silence of 59999 ms sends nothing and one of 60000 ms sends the probe.
void CRemoteStorage::ProbeWhenSilent(uint64_t silentMs) {
  if (!IsEntered() || m_messenger->GetUnansweredMs() != 0 || m_messenger->GetSilentMs() < silentMs) return;
  CRefPtr<CGetFileStatus> probe(new CGetFileStatus(GetBrokerTicket(), "/"));
  // Nobody waits for the reply: that one comes is what counts.
  if (m_messenger->SendAsync(probe.get(), 1) == Brellix_CppComm::kMsgOk) m_messenger->DropWaitingHandlers(probe.get());
}

int32_t CRemoteStorage::Enter() {
  tbdprintf(TB_INFO, "CRemoteStorage::Enter\n");
  {
    // The old reply goes before anything can fail, so a failed attempt leaves no reply of an
    // earlier connection behind.
    std::lock_guard<std::mutex> hold(m_replyLock);
    m_enterReply.reset();
  }
  m_connected.store(false);
  m_messenger->DisConnect();
  const int rc = m_messenger->Connect();
  if (rc != Brellix_CppComm::kMsgOk) {
    tbdprintf(TB_WARN, "CRemoteStorage::Enter, failed to connect to storage: %d\n", rc);
    return rcNetworkError;
  }
  CRefPtr<CEnterStorageMessage> request(new CEnterStorageMessage(GetBrokerTicket()));
  int result = 0;
  int sent = 0;
  CRefPtr<CMessage> reply(
      m_messenger->SendAndReceive(request.get(), mtEnterStorageReply, result, sent, m_waits.enterMs));
  if (!reply) {
    tbdprintf(TB_ERROR, "CRemoteStorage::Enter, failed entering storage: %d (%s)\n", result,
              Brellix_CppComm::MsgResultText(result));
    m_messenger->DisConnect();
    return result == Brellix_CppComm::kMsgWrongReplyType ? rcInternal : rcNetworkError;
  }
  const int32_t code = static_cast<CEnterStorageReplyMessage*>(reply.get())->GetResult();
  {
    // Refusals are kept as well as acceptances. The code was read above because the move empties
    // reply, and m_connected is set only afterwards, so a thread that sees the connection as
    // entered finds the reply in place.
    std::lock_guard<std::mutex> hold(m_replyLock);
    m_enterReply = std::move(reply);
  }
  if (code != rcOk) {
    m_messenger->DisConnect();
  } else {
    m_connected.store(true);
  }
  return code;
}

// An intended end of the connection: unlike OnMessengerProblem, it makes no report of its own to
// the state manager.
void CRemoteStorage::Leave() {
  {
    std::lock_guard<std::mutex> hold(m_replyLock);
    m_enterReply.reset();
  }
  tbdprintf(TB_INFO, "CRemoteStorage::Leave\n");
  m_connected.store(false);
  m_messenger->DisConnect();
}

// The problem number does not matter, as each one ends the connection in the same way. During
// shutdown the cut is expected, because OnShutdown makes it, so it must not set the state machine
// to work.
void CRemoteStorage::OnMessengerProblem(int32_t) {
  if (IsShuttingDown()) return;
  m_connected.store(false);
  // The connection is dead: a request waiting for its reply learns it now, not at its time-out.
  m_messenger->DisConnect();
  OnStorageUnavailable();
}

// Sends and blocks for the reply; the caller owns what is returned, and null means msgResult tells
// why. A time-out while still entered is not reported, as the server may just be slow and other
// transfers go on over the connection. A time-out after m_connected has fallen, or a reply of the
// wrong type, is reported as storage unavailable.
CMessage* CRemoteStorage::Request(CMessage* request, int32_t replyType, int waitMs, int& msgResult) {
  int sent = 0;
  CMessage* reply = m_messenger->SendAndReceive(request, replyType, msgResult, sent, waitMs);
  // A connection that ended was reported by whoever ended it.
  if (!reply && !(msgResult == Brellix_CppComm::kMsgTimeout && IsEntered()) &&
      msgResult != Brellix_CppComm::kMsgConnectionLost) {
    OnStorageUnavailable();
  }
  return reply;
}

// Hands the result back unchanged, so the caller still sees the ticket failure; the report to the
// state machine is made on the side.
int32_t CRemoteStorage::CheckReplyResult(int32_t result) {
  if (IsTicketResult(result)) OnBadTicket();
  return result;
}

// The check before each status request, alone or in a group. The limit applies to the encoded
// form, which can differ in length from the path itself, and a form of exactly kMaxWireString
// bytes still passes. rcBadPath concerns this one path, so the connection is not reported.
int32_t CRemoteStorage::MayAskFileStatus(const std::string& path, bool earlierForm) {
  if (!IsEntered()) {
    OnStorageUnavailable();
    return rcNotBackingUp;
  }
  // A form longer than the wire carries is never sent.
  const size_t form = (earlierForm ? CLineText::EncodeEarlierForm(path) : CLineText::Encode(path)).size();
  if (form > Brellix_CppComm::kMaxWireString) {
    tbdprintf(TB_ERROR, "CRemoteStorage::GetFileStatus, a path form of %zu bytes is longer than the server protocol "
              "carries, not asked for\n", form);
    return rcBadPath;
  }
  return rcOk;
}

// Shared by the blocking and the deferred way of asking, so both give the same codes. A reply
// passed in must already be known to be a CGetFileStatusResponse, because the cast is unchecked.
// versions is set only for rcOk and is detached from the reply, so it outlives it.
int32_t CRemoteStorage::FileStatusResult(CMessage* reply, int msgResult, std::unique_ptr<CFileVersionList>& versions) {
  if (!reply) {
    tbdprintf(TB_ERROR, "CRemoteStorage::GetFileStatus, null reply code: %d (%s)\n", msgResult,
              Brellix_CppComm::MsgResultText(msgResult));
    return rcNetworkError;
  }
  auto* response = static_cast<CGetFileStatusResponse*>(reply);
  const int32_t code = CheckReplyResult(response->GetResult());
  if (code == rcOk) versions = response->DetachVersionList();
  return code;
}

int32_t CRemoteStorage::GetFileStatus(const std::string& path, std::unique_ptr<CFileVersionList>& versions,
                                      bool earlierForm) {
  if (const int32_t code = MayAskFileStatus(path, earlierForm); code != rcOk) return code;
  CRefPtr<CGetFileStatus> request(new CGetFileStatus(GetBrokerTicket(), path, earlierForm));
  int result = 0;
  CRefPtr<CMessage> reply(Request(request.get(), mtGetFileStatusResponse, m_waits.fileStatusMs, result));
  return FileStatusResult(reply.get(), result, versions);
}

void CRemoteStorage::AskFileStatus(CFileStatusQuestion& question) { AskFileStatusTogether({&question}); }

// Sends many status requests in one go without waiting. Each question leaves here either answered,
// when it was refused or the send failed, or pending for AwaitFileStatus. With three questions of
// which the second has too long a path, the second is answered rcBadPath and the other two are
// sent.
void CRemoteStorage::AskFileStatusTogether(const std::vector<CFileStatusQuestion*>& questions) {
  std::vector<CFileStatusQuestion*> asked;
  std::vector<CRefPtr<CMessage>> requests;
  std::vector<CMessage*> messages;
  for (CFileStatusQuestion* question : questions) {
    if (const int32_t code = MayAskFileStatus(question->GetPath(), question->IsEarlierForm()); code != rcOk) {
      question->Answer(code);
      continue;
    }
    // requests holds the references that keep the messages alive, while messages has only plain
    // pointers for the send. They grow in step with asked, so index i means the same question in
    // all three.
    requests.emplace_back(new CGetFileStatus(GetBrokerTicket(), question->GetPath(), question->IsEarlierForm()));
    messages.push_back(requests.back().get());
    asked.push_back(question);
  }
  if (asked.empty()) return;
  // Read before the send: if the connection is replaced meanwhile, the numbers differ later and
  // AwaitFileStatus treats the question as lost instead of waiting for an answer that cannot come.
  const uint32_t connection = m_messenger->GetConnectionNumber();
  const int sent = m_messenger->SendAsyncTogether(messages, 1);
  if (sent != Brellix_CppComm::kMsgOk) {
    OnStorageUnavailable();
    // A failed send fails the whole group: each question gets the code for a missing reply,
    // rcNetworkError, and none is left pending.
    for (CFileStatusQuestion* question : asked) {
      std::unique_ptr<CFileVersionList> none;
      question->Answer(FileStatusResult(nullptr, sent, none));
    }
    return;
  }
  const uint64_t sentMs = qb::platform::MonotonicMs();
  for (size_t i = 0; i < asked.size(); ++i) asked[i]->SetPending(std::move(requests[i]), connection, sentMs);
}

// Waits up to waitMs for the answer to a question sent earlier. True means the question is now
// answered, perhaps with an error; false means not yet, or that no request is pending. It can be
// called repeatedly with short waits, since the total time is counted from the send.
bool CRemoteStorage::AwaitFileStatus(CFileStatusQuestion& question, int waitMs) {
  if (question.IsAnswered()) return true;
  CMessage* request = question.GetRequest();
  if (!request) return false;
  // The question waits as long as GetFileStatus would, counted from its send on the real
  // monotonic clock, as the futex wait it bounds is.
  const uint64_t waited = qb::platform::MonotonicMs() - question.GetSentMs();
  // The subtraction is done only when waited is below the limit, so it cannot go negative. With a
  // limit of 60000 ms and 58000 ms waited, left is 2000: a waitMs of 500 that runs out returns
  // false, while a waitMs of 5000 is cut to 2000 and then settles the question as failed.
  const int left = waited >= static_cast<uint64_t>(m_waits.fileStatusMs)
                       ? 0
                       : m_waits.fileStatusMs - static_cast<int>(waited);
  int result = Brellix_CppComm::kMsgTimeout;
  CRefPtr<CMessage> reply(m_messenger->WaitForReply(result, request, std::min(std::max(waitMs, 0), left)));
  if (!reply) {
    // Not yet, unless its time is up or the connection that carried it is gone.
    const bool lost = result == Brellix_CppComm::kMsgConnectionLost ||
                      m_messenger->GetConnectionNumber() != question.GetConnection();
    if (!lost && left > waitMs) return false;
    // Only a plain time-out on the same, still entered connection goes unreported.
    if (!(result == Brellix_CppComm::kMsgTimeout && IsEntered() && !lost)) OnStorageUnavailable();
    // The question is given up here, so the messenger must stop holding a place for its reply.
    m_messenger->DropWaitingHandlers(request);
  } else if (reply->GetType() != mtGetFileStatusResponse) {
    tbdprintf(TB_ERROR, "CRemoteStorage::AwaitFileStatus, reply type wrong: expecting: %d got: %d\n",
              mtGetFileStatusResponse, reply->GetType());
    // Dropped so that FileStatusResult takes the path for a missing reply and does not cast a
    // message of another type.
    reply.reset();
    result = Brellix_CppComm::kMsgWrongReplyType;
    OnStorageUnavailable();
  }
  std::unique_ptr<CFileVersionList> versions;
  const int32_t code = FileStatusResult(reply.get(), result, versions);
  // The question gets its own copy of the versions, as the list is freed on return. With an error
  // code, or an rcOk reply without a list, it gets an empty one.
  question.Answer(code, code == rcOk && versions ? versions->CopyVersions() : std::vector<CFileVersion>());
  return true;
}

// Gives up a question nobody needs any more. The messenger is told first, while the question still
// holds the request; after that AwaitFileStatus finds no request to wait for.
void CRemoteStorage::DropFileStatus(CFileStatusQuestion& question) {
  if (CMessage* request = question.GetRequest()) m_messenger->DropWaitingHandlers(request);
  question.SetPending(nullptr, 0, 0);
}

// The listing itself does not come back through the reply object: while Request waits,
// CreateReceiver reads the local file name from this request and the item is unpacked into that
// file. After any failed request the file is deleted, so a caller never takes a partial listing
// for a whole one. If the storage is not entered, the file is left untouched.
int32_t CRemoteStorage::GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind,
                                   int flag, int includeDeleted, int32_t value) {
  if (!IsEntered()) {
    OnStorageUnavailable();
    return rcNotBackingUp;
  }
  tbdprintf(TB_INFO, "CRemoteStorage::GetListing: %s -> %s\n", serverPath.c_str(), localFile.c_str());
  CRefPtr<CGetListing> request(
      new CGetListing(GetBrokerTicket(), serverPath, localFile, kind, flag, includeDeleted, value));
  int result = 0;
  CRefPtr<CMessage> reply(Request(request.get(), mtGetListingResponse, m_waits.listingMs, result));
  int32_t code = rcNetworkError;
  if (reply) code = CheckReplyResult(static_cast<CGetListingResponse*>(reply.get())->GetResult());
  if (code != rcOk) DeleteFileLong(localFile);
  return code;
}

// Tells the server about one form of the path. It does not test IsEntered; Dude_FileHasBeenDeleted
// does that before the first call.
int32_t CRemoteStorage::TellDeleted(const std::string& path, int32_t byRules, bool earlierForm) {
  CRefPtr<CDude_FileHasBeenDeleted> request(
      new CDude_FileHasBeenDeleted(GetBrokerTicket(), path, byRules, earlierForm));
  int result = 0;
  CRefPtr<CMessage> reply(Request(request.get(), mtFileHasBeenDeletedReply, m_waits.deleteMs, result));
  if (!reply) return rcNetworkError;
  return CheckReplyResult(static_cast<CDude_IHearYou_FileHasBeenDeleted*>(reply.get())->GetResult());
}

int32_t CRemoteStorage::Dude_FileHasBeenDeleted(const std::string& path, int32_t byRules) {
  if (!IsEntered()) {
    OnStorageUnavailable();
    return rcNotBackingUp;
  }
  tbdprintf(TB_INFO, "CRemoteStorage::Dude_FileHasBeenDeleted: %s\n", path.c_str());
  int32_t code = TellDeleted(path, byRules, false);
  // Versions stored under the path's earlier form are listed there until the server is told.
  if ((code == rcOk || code == rcFileNotFound) && CLineText::HasEarlierForm(path)) {
    // The second result counts only where the current form was not found: rcFileNotFound followed
    // by rcOk gives rcOk, while a first rcOk stands.
    const int32_t earlier = TellDeleted(path, byRules, true);
    if (code == rcFileNotFound) code = earlier;
  }
  // The local cache follows the server: it is changed only after the server has confirmed the
  // deletion, so a failed request leaves the signature as it was.
  if (code == rcOk) {
    m_sigCache.DeleteSig(path);
    m_sigCache.MarkDeletedAtServer(path);
  }
  return code;
}

// Takes the bag, or an empty one for null, and adds the state of the job queues to it, so each
// report carries that state whatever it was sent for.
int32_t CRemoteStorage::SetClientProperties(std::unique_ptr<CPropertyBag> bag) {
  if (!IsEntered()) {
    OnStorageUnavailable();
    return rcNotBackingUp;
  }
  if (!bag) bag = std::make_unique<CPropertyBag>();
  DumpState(*bag);
  CRefPtr<CSetClientProperties> message(new CSetClientProperties(GetBrokerTicket()));
  message->SetPropertyBag(std::move(bag));
  // A report the wire cannot carry is dropped here: given to the messenger it would end the
  // connection, and every transfer on it, for a message the server does not answer.
  {
    // A trial run into a buffer that is thrown away; only the result of Write is of interest.
    Brellix_CppComm::CMessageBuffer made;
    if (const int rc = message->Write(made); rc != 0) {
      tbdprintf(TB_ERROR, "CRemoteStorage::SetClientProperties() the report cannot be written (%d), dropped\n", rc);
      return rcInternal;
    }
  }
  // The 0 marks a message without an answer, where the status requests pass 1. rcOk therefore
  // means only that the report was sent, not that the server has accepted it.
  if (m_messenger->SendAsync(message.get(), 0) != Brellix_CppComm::kMsgOk) {
    if (!IsEntered()) OnStorageUnavailable();
    return rcNetworkError;
  }
  return rcOk;
}

// Goes out under the id of the server's own message, which ties the acknowledgement to it. A
// failed send is not reported here.
void CRemoteStorage::SendClientAck(int32_t result, const std::string& text, int32_t messageId) {
  CRefPtr<CClientAck> ack(new CClientAck(result, text));
  m_messenger->SendWithId(messageId, ack.get());
}

// Takes the job. A null job, when the kind could not be made, leaves an empty id as the sign that
// nothing was queued. The id is copied before the move because job is empty afterwards.
void CRemoteStorage::QueueNewJob(std::unique_ptr<CBackupJob> job, GUID& jobId) {
  jobId = GUID{};
  if (!job) return;
  jobId = job->GetId();
  EnqueueJob(std::move(job));
}

// An expectedSize of 0 or less never makes a light job; a size of exactly kSmallFileMaxBytes still
// does, and one byte more does not. jobId comes back empty if no job was made.
void CRemoteStorage::BackupThisFile(GUID& jobId, const std::string& path, int immediate, int compress,
                                    int forceShadowCopy, int secondGeneration, int64_t expectedSize) {
  const int32_t priority = immediate ? kPriorityImmediateBackup : kPriorityBackup;
  std::unique_ptr<CBackupJob> job =
      m_kinds->MakeBackupJob(path, priority, compress, *this, forceShadowCopy, secondGeneration);
  if (job) {
    // A small file's normal backup: its work fits in memory and the catalogue, which handed it
    // over, makes it anew after a restart. An immediate one is kept in its job file.
    job->SetLight(!immediate && !secondGeneration && !forceShadowCopy && expectedSize > 0 &&
                  expectedSize <= kSmallFileMaxBytes);
    tbdprintf(TbVerbose(), "CRemoteStorage::BackupThisFile: jobid: %s path: %s priority: %d\n",
              job->GetIdText().c_str(), path.c_str(), priority);
  }
  QueueNewJob(std::move(job), jobId);
}

// A negative pathForm leaves the job with the version number alone. From 0 up the job is also told
// the whole version, with true for the second argument only when pathForm is 1.
void CRemoteStorage::RestoreThisFile(GUID& jobId, const std::string& path, const std::string& restorePath,
                                     int immediate, const CRestoreVersion& version, const CRestoreOwner& owner,
                                     int32_t pathForm) {
  const int32_t priority = immediate ? kPriorityImmediateRestore : kPriorityRestore;
  std::unique_ptr<CBackupJob> job = m_kinds->MakeRestoreJob(path, restorePath, priority, version.number, *this, owner);
  // m_kinds may be replaced by SetJobKinds and return another type of job, so the cast is checked;
  // such a job simply goes without AskFor.
  if (auto* restore = dynamic_cast<CRemoteDownloadJob*>(job.get()); restore && pathForm >= 0) {
    restore->AskFor(version, pathForm == 1);
  }
  if (job) {
    // A small file's restore: the restore listing, which asked for it, asks again after a
    // restart, and its work leaves nothing behind (CRemoteDownloadJob).
    job->SetLight(version.size > 0 && version.size <= kSmallFileMaxBytes);
    tbdprintf(TbVerbose(),
              "CRemoteStorage::RestoreThisFile: jobid: %s path: %s restorepath: %s version: %" PRId64
              " priority: %d\n",
              job->GetIdText().c_str(), path.c_str(), restorePath.c_str(), version.number, priority);
  }
  QueueNewJob(std::move(job), jobId);
}

void CRemoteStorage::UploadClientInfo(GUID& jobId, const std::string& path, int forceShadowCopy) {
  std::unique_ptr<CBackupJob> job = m_kinds->MakeClientInfoJob(path, *this, forceShadowCopy);
  if (job) {
    tbdprintf(TB_INFO, "CRemoteStorage::UploadClientInfo: jobid: %s path: %s\n",
              job->GetIdText().c_str(), path.c_str());
  }
  QueueNewJob(std::move(job), jobId);
}

std::unique_ptr<CBackupJob> CRemoteStorage::CreateJob(const std::string& typeWord) {
  return m_kinds->MakeJob(typeWord);
}

// Looks at the active job of both queues first, then at waiting jobs, then at the light ones, so a
// running job wins over a waiting one that matches too. The pointer belongs to the queue: hold the
// queue lock from the search until the last use, as GetJobProgress and DispatchToJob do.
CBackupJob* CRemoteStorage::FindJob(const CMTQueue::Predicate& match) {
  for (CJobQueue* queue : {&GetMainQueue(), &GetHoldQueue()}) {
    if (CBackupJob* job = queue->GetActiveJob(); job && match(job)) return job;
  }
  for (CJobQueue* queue : {&GetMainQueue(), &GetHoldQueue()}) {
    if (CBackupJob* job = queue->Find(match)) return job;
  }
  return FindLightJob(match);
}

CBackupJob* CRemoteStorage::FindJobById(const std::string& jobId) {
  return FindJob([&](CBackupJob* job) { return SameText(job->GetIdText(), jobId.c_str()); });
}

CBackupJob* CRemoteStorage::FindJobByXferId(const std::string& xferId) {
  // A job that has no transfer id yet would compare equal to an empty one, so an empty id must
  // match nothing.
  if (xferId.empty()) return nullptr;
  return FindJob([&](CBackupJob* job) { return job->GetXferId() == xferId; });
}

CBackupJob* CRemoteStorage::FindJobByPath(const std::string& path) {
  return FindJob([&](CBackupJob* job) { return job->UsesFile(path); });
}

// Backup and restore of one path are counted apart, and the path must match exactly, including
// case.
bool CRemoteStorage::IsQueued(const std::string& path, bool restore) {
  CTBCritSec hold(GetQueueLock());
  return FindJob([&](CBackupJob* job) {
           return (restore ? job->IsRestore() : job->IsBackup()) && job->GetPath() == path;
         }) != nullptr;
}

int CRemoteStorage::IsBackupQueued(const std::string& path) { return IsQueued(path, false) ? 1 : 0; }

int CRemoteStorage::IsRestoreQueued(const std::string& path) { return IsQueued(path, true) ? 1 : 0; }

int CRemoteStorage::GetJobProgress(const std::string& jobId, std::string& path, int64_t& transferred,
                                   int64_t& toTransfer) {
  // Held over the search and the reads, so the job cannot be taken away in between. If no job is
  // found, the three outputs keep their old values.
  CTBCritSec hold(GetQueueLock());
  CBackupJob* job = FindJobById(jobId);
  if (!job) return 0;
  path = job->GetPath();
  transferred = job->GetBytesTransferred();
  toTransfer = job->GetBytesToTransfer();
  return 1;
}

// Picks who reads the item that follows a message header. owns tells the messenger whether to
// delete the receiver: 0 for this object, which takes chunks, and 1 for a listing receiver made
// for one reply. The request type is checked before the cast because the target file name comes
// from our own request, not from the server. Null means no receiver for this item.
Brellix_CppComm::CItemReceiver* CRemoteStorage::CreateReceiver(int32_t type, int32_t, const char*, int& owns, CMessage* request) {
  owns = 0;
  if (type == mtChunk) return this;
  if (type == mtGetListingResponse && request && request->GetType() == mtGetListing) {
    owns = 1;
    return new CListingReceiver(static_cast<CGetListing*>(request)->GetLocalFile());
  }
  return nullptr;
}

// Routes a chunk's data to the job that asked for it, found by transfer id.
int CRemoteStorage::ReceiveItem(CStreamBase& stream, CMessage* message, int64_t& bytes) {
  if (!message || message->GetType() != mtChunk) {
    tbdprintf(TB_ERROR, "CRemoteStorage::ReceiveItem, bad msg type: %d\n", message ? message->GetType() : -1);
    return 0;
  }
  const std::string xferId = static_cast<CChunk*>(message)->GetTransferId();
  CRefPtr<CChunkReceiver> receiver;
  {
    // The job can be removed by another thread once the lock is released, so the reference to its
    // receiver has to be taken inside it.
    CTBCritSec hold(GetQueueLock());
    if (CBackupJob* job = FindJobByXferId(xferId)) receiver.reset(job->GetChunkReceiver());
  }
  // The item is read without the queue lock; the reference keeps the receiver alive.
  if (receiver) return receiver->ReceiveChunk(stream, message, bytes);
  tbdprintf(TB_WARN, "CRemoteStorage::ReceiveItem, no job for xferid: %s, draining\n", xferId.c_str());
  // The job may have ended while its chunk was under way. The item must still be read off the
  // stream, or its bytes would be taken for the next message.
  bytes = 0;
  return Brellix_CppComm::CMessenger::SkipItem(stream);
}

// Takes over the caller's reference, so the message is released on every path, and whoever handles
// it must not keep the plain pointer. Types not named here are dropped.
void CRemoteStorage::OnMessage(CMessage* message) {
  if (!message) return;
  CRefPtr<CMessage> owned(message);
  switch (message->GetType()) {
    case mtTransferChunkResponse:
      DispatchToJob(message, static_cast<CTransferChunkResponse*>(message)->GetTransferId());
      break;
    case mtServerToClient:
      OnServerCommand(message);
      break;
    case mtServerProgress:
      DispatchToJob(message, static_cast<CServerProgress*>(message)->GetTransferId());
      break;
    default:
      break;
  }
}

// Pings are answered here, so the host does not see them. Other commands go to the host with the
// message id, under which SendClientAck can answer later; without a host they are dropped.
void CRemoteStorage::OnServerCommand(CMessage* message) {
  const std::string& command = static_cast<CServerToClient*>(message)->GetCommand();
  if (static_cast<CServerToClient*>(message)->IsPing()) {
    SendClientAck(1, "", message->GetId());
    return;
  }
  CClientHost* host = m_client ? m_client->GetHost() : nullptr;
  if (host) host->OnServerMessage(message->GetId(), command);
}

// Progress that carries an unknown transfer id is matched by job type and path instead; a chunk
// response has no such second try. Locks are taken in the order queue, then job.
void CRemoteStorage::DispatchToJob(CMessage* message, const std::string& xferId) {
  const bool progress = message->GetType() == mtServerProgress;
  std::unique_ptr<CJobInfo> snapshot;
  {
    CTBCritSec hold(GetQueueLock());
    CBackupJob* job = FindJobByXferId(xferId);
    if (!job && progress) {
      auto* server = static_cast<CServerProgress*>(message);
      job = FindJob([&](CBackupJob* j) { return j->GetType() == server->GetJobType() && j->GetPath() == server->GetJobPath(); });
    }
    if (job) {
      CTBCritSec jobHold(job->GetJobLock());
      job->OnMessage(message);
      if (progress) snapshot = std::make_unique<CJobInfo>(*job);
    } else {
      tbdprintf(TB_WARN, "DispatchToJob, cant find job.  msgtype: %s xferid: %s\n",
                GetMessageTypeName(message->GetType()), xferId.c_str());
    }
  }
  // Fired after both locks are released, so a sink may call back into the queue without holding up
  // other threads. The sinks see a snapshot that dies on return, so they must copy what they want
  // to keep.
  if (snapshot && m_client) m_client->GetJobProgressEvents()->Fire(reinterpret_cast<intptr_t>(snapshot.get()));
}

// Applies what the broker's answer asks for. The restart and the stream wait for csBackingUp, but
// RESET_JOBQ is obeyed in any state. On a restart the queues and the signature cache are emptied
// before the stream can be replaced.
void CRemoteStorage::OnAccountInfo(CAccountInfo* info, int32_t state) {
  if (!info) return;
  if (state == csBackingUp) {
    if (info->m_restartFromBeginning) {
      tbdprintf(TB_INFO, "CRemoteStorage::OnAccountInfo, server says to restart from beginning\n");
      ResetJobQueues();
      m_sigCache.Clear();
    }
    ReplaceStreamIfNeeded();
  }
  for (const std::string& text : info->m_serverMessages) {
    if (SameText(text, "RESET_JOBQ")) {
      tbdprintf(TB_INFO, "CRemoteStorage::ProcessMessages, recieved RESET_JOBQ.\n");
      FailAllJobsImpl();
    }
  }
}

// Keeps the stream if the address is unchanged and no new one was asked for. After Start the flag
// is 1, so a stream is made even for the same address; a second call with the same host and port
// returns early, while a changed port alone replaces it. The exchange stands first so that the
// flag is used up in each case. A new stream has not been entered, so m_connected falls and Enter
// must follow.
void CRemoteStorage::ReplaceStreamIfNeeded() {
  if (!m_broker) return;
  const std::string host = m_broker->GetStorageHost();
  const int32_t port = m_broker->GetStoragePort();
  // A storage server other than the one the stream reaches replaces the stream at once.
  if (!m_newStream.exchange(0) && host == m_streamHost && port == m_streamPort) return;
  m_streamHost = host;
  m_streamPort = port;
  m_connected.store(false);
  m_messenger->SetStream(CreateStream(host, port));
}

// The messenger receives the stream through SetStream. Without a host the connection is secure;
// with one, IsEnabled decides. The stall limit and the cancel event are set before the stream is
// handed over, so they already apply to its first connect.
CStreamBase* CRemoteStorage::CreateStream(const std::string& host, int32_t port) {
  CClientHost* hostIf = m_client ? m_client->GetHost() : nullptr;
  const bool secure = hostIf ? hostIf->IsEnabled() != 0 : true;
  tbdprintf(TB_INFO, "setting tcpip buffers to: %d\n", m_socketBufferSize);
  auto* stream = new Brellix_CppComm::CSSlStream(port, host, kStreamTimeoutMs, secure, false, true, m_socketBufferSize);
  if (hostIf) stream->SetCaFile(hostIf->GetCaFile());
  stream->SetStallTimeout(m_waits.streamStallMs);
  stream->SetCancelEvent(m_cancel);
  return stream;
}

// The queue lock is held over the whole walk, so the counts, the job lines and the pause flag
// belong to one moment. A header line reads, for example, "main job queue: njobs: 3 active: none".
void CRemoteStorage::DumpState(CPropertyBag& bag) {
  auto list = std::make_unique<CStringListProperty>();
  int32_t paused;
  {
    CTBCritSec hold(GetQueueLock());
    for (CJobQueue* queue : {&GetMainQueue(), &GetHoldQueue()}) {
      CBackupJob* active = queue->GetActiveJob();
      list->Add(std::string(queue == &GetMainQueue() ? "main" : "hold") +
                " job queue: njobs: " + std::to_string(queue->GetCount()) +
                " active: " + (active ? active->GetIdText() : std::string("none")));
      queue->ForEach([&](CBackupJob* job) {
        list->Add(CDebugJobDumper::Describe(*job));
        // A line the wire cannot hold is cut: a deep path must not keep the whole report back.
        list->Add(Brellix_CppComm::FitWireString("    path: " + CLineText::Encode(job->GetPath())));
      });
    }
    // Light jobs are not among those the two queues list, so they need a walk of their own.
    ForEachLightJob([&](CBackupJob* job) {
      list->Add(Brellix_CppComm::FitWireString("light job: " + CDebugJobDumper::Describe(*job) +
                                                " path: " + CLineText::Encode(job->GetPath())));
    });
    paused = IsPaused() ? 1 : 0;
  }
  bag.SetStringList("JobQ", std::move(list));
  bag.SetAt("IsSuspended", std::make_unique<CBoolProperty>(paused));
}

// Acts only when the client is in another state than BackingUp; reaching BackingUp needs nothing
// here.
void CRemoteStorage::OnStateChangeEvent(CBackupClient* client) {
  if (client && client->GetState() != csBackingUp) OnNotBackingUp();
}

// This object's own sink listens to the same source, so the event comes back to
// OnStateChangeEvent, which ignores it while the client is in BackingUp.
void CRemoteStorage::OnEnteredBackingUp() {
  if (m_stateEvents) m_stateEvents->Fire(reinterpret_cast<intptr_t>(m_client));
}

// The two cases are kept apart because a refused ticket calls for a new ticket, while a lost
// connection calls for entering the storage again.
void CRemoteStorage::OnCommProblem(int badTicket) {
  if (!m_stateMgr) return;
  if (badTicket) {
    m_stateMgr->OnBadTicket();
  } else {
    m_stateMgr->OnStorageUnavailable();
  }
}

// The result can be ignored, since DumpState puts the current pause flag into every later report
// as well.
void CRemoteStorage::OnPauseStateChanged(bool paused) {
  auto bag = std::make_unique<CPropertyBag>();
  bag->SetAt("IsSuspended", std::make_unique<CBoolProperty>(paused ? 1 : 0));
  SetClientProperties(std::move(bag));
}

// The sinks get the address of the caller's info, good only until Fire returns; a sink that needs
// it longer must copy it.
void CRemoteStorage::OnJobStarted(const CJobInfo& info) {
  if (m_client) m_client->GetJobStartedEvents()->Fire(reinterpret_cast<intptr_t>(&info));
}

void CRemoteStorage::OnJobComplete(const CJobInfo& info) {
  if (m_client) m_client->GetJobCompleteEvents()->Fire(reinterpret_cast<intptr_t>(&info));
}

// Removes files in the temp folder that no job uses. The jobs must already be in their queues when
// this runs, or their files would count as orphans.
void CRemoteStorage::DeleteOrphanedTempFiles() {
  if (m_tempPath.empty()) return;
  std::vector<std::string> orphans;
  CLongPathFind find;
  for (bool found = find.FindFile(m_tempPath + "/*"); found; found = find.FindNextFile()) {
    if (find.IsDots() || find.IsDirectory()) continue;
    const std::string path = find.GetFilePath();
    // The slash is part of the comparison: for "/data/temp", the file "/data/temp/a" passes and
    // "/data/temp2/a" does not.
    if (path.compare(0, m_tempPath.size() + 1, m_tempPath + "/") != 0 || FindJobByPath(path)) continue;
    orphans.push_back(path);
  }
  // Deleting starts only after the search is closed, so the folder does not change while it is
  // being read.
  find.Close();
  for (const std::string& path : orphans) {
    tbdprintf(TB_INFO, "CRemoteStorage deleting orphaned temp file: %s\n", path.c_str());
    DeleteFileLong(path);
  }
}

// Cuts the connection at once, so that requests waiting for a reply return and do not hold up the
// shutdown until their time-outs.
void CRemoteStorage::OnShutdown() {
  m_connected.store(false);
  m_messenger->DisConnect();
}

// Runs Leave first, so the sinks are told only when the connection is closed and the reply from
// Enter is gone.
void CRemoteStorage::OnJobsStopped() {
  Leave();
  m_shutdownEvents.Fire(reinterpret_cast<intptr_t>(this));
}

}  // namespace QuilletBackup_Client
