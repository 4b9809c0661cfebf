#include "client/comm/CMessenger.h"

#include <algorithm>

#include "client/comm/CMessageBuffer.h"
#include "common/CBaseWorkerThread.h"
#include "platform/Clock.h"
#include "trace/Trace.h"

namespace Brellix_CppComm {

// Reads and dispatches one message a turn; the turns follow each other at once, the read's
// own wait for the socket being the only one. Once reading has stopped (a failure, or the
// messenger disconnecting) the thread only waits for its stop request.
class CMessenger::CReadThread : public CBaseWorkerThread {
 public:
  CReadThread(const std::string& name, CMessenger* messenger)
      : CBaseWorkerThread(name, kReading), m_messenger(messenger) {}

  // From DisConnect, before the stream is closed: the failing read that follows is expected
  // and is not reported to the listener.
  void MarkStopping() { m_stopping.store(true); }
  bool IsCurrentThread() const { return m_threadId.load() == qb::platform::CurrentThreadId(); }

 protected:
  void OnFirstRun() override { m_threadId.store(qb::platform::CurrentThreadId()); }
  // While reading, a message to the thread (its stop) is taken between two reads without a
  // wait: a pause there would hold every reply back.
  int Wait(uint32_t timeoutMs) override {
    if (GetInterval() != kReading) return CBaseWorkerThread::Wait(timeoutMs);
    return QueueSemaphore().TryAcquire() ? 0 : qb::platform::kWaitTimeout;
  }
  int DoWork(int) override;

 private:
  // The interval while the thread reads; 0 once it only waits for its stop.
  static constexpr int kReading = 1;

  CMessenger* m_messenger;
  std::atomic<bool> m_stopping{false};
  std::atomic<uint32_t> m_threadId{0};
};

int CMessenger::CReadThread::DoWork(int) {
  if (m_stopping.load()) {
    SetInterval(0);
    return 0;
  }
  const int result = m_messenger->ReadAndDispatch(kReadWaitMs);
  if (result == kMsgOk || result == kMsgTimeout) return 0;
  if (!m_stopping.load()) {
    if (m_messenger->m_listener) m_messenger->m_listener->OnMessengerProblem(result);
    // Nothing more is read from this connection: every request waiting for a reply ends now.
    m_messenger->WakeHandlers();
  }
  tbdprintf(TB_INFO, "CReadThread::DoWork, stopping read code: %d\n", result);
  SetInterval(0);
  return 0;
}

namespace {

std::mutex g_keptLock;
std::vector<CMessenger*>& Kept() {
  static auto* kept = new std::vector<CMessenger*>();  // guarded by g_keptLock
  return *kept;
}

}  // namespace

CMessenger::CMessenger(CStreamBase* stream, CMessageFactory* factory, const std::string& logName)
    : m_stream(stream), m_factory(factory), m_logName(logName) {
  m_waiting.reserve(64);
}

CMessenger::~CMessenger() {
  // Only reached once no read thread runs.
  std::list<CMessageHandler*> handlers;
  {
    CTBCritSec hold(m_handlerLock);
    handlers.swap(m_handlers);
    for (const auto& [id, handler] : m_waiting) handlers.push_back(handler);
    m_waiting.clear();
  }
  for (CMessageHandler* handler : handlers) {
    CMessage* request = handler->GetRequest();
    if (request && request->GetOwner() == this) request->SetOwner(nullptr);
    if (handler->IsOwnedByMessenger()) FreeOwned(handler);
  }
  m_readThread.reset();
  m_abandonedThreads.clear();
}

void CMessenger::Destroy(CMessenger* messenger) {
  if (!messenger) return;
  ReapAbandoned();
  messenger->DisConnect();
  if (messenger->HasRunningThreads()) {
    tbdprintf(TB_ERROR, "CMessenger::Destroy(%s): read thread still running, messenger kept\n",
              messenger->m_logName.c_str());
    std::lock_guard<std::mutex> hold(g_keptLock);
    Kept().push_back(messenger);
    return;
  }
  delete messenger;
}

int CMessenger::ReapAbandoned() {
  std::vector<CMessenger*> ended;
  int left;
  {
    std::lock_guard<std::mutex> hold(g_keptLock);
    auto& kept = Kept();
    auto split = std::stable_partition(kept.begin(), kept.end(),
                                       [](CMessenger* m) { return m->HasRunningThreads(); });
    ended.assign(split, kept.end());
    kept.erase(split, kept.end());
    left = static_cast<int>(kept.size());
  }
  for (CMessenger* messenger : ended) delete messenger;
  return left;
}

bool CMessenger::HasRunningThreads() {
  std::lock_guard<std::mutex> hold(m_threadLock);
  if (m_readThread && m_readThread->IsRunning()) return true;
  return std::any_of(m_abandonedThreads.begin(), m_abandonedThreads.end(),
                     [](const auto& thread) { return thread->IsRunning(); });
}

int CMessenger::Connect() {
  if (!IsOpen()) return kMsgNoMessage;
  DisConnect();
  CTBCritSec hold(m_sendLock);
  tbdprintf(TB_INFO, "CMessenger::Connect(%s)\n", m_logName.c_str());
  if (!m_stream->Open()) {
    tbdprintf(TB_ERROR, "CMessenger::Connect(%s), failed stream open\n", m_logName.c_str());
    return kMsgStreamError;
  }
  m_writeFailed = false;
  m_awaitingSinceMs = 0;
  m_lastHeardMs = qb::platform::MonotonicMs();
  auto thread = std::make_unique<CReadThread>(m_logName + "msgread", this);
  if (thread->StartThread(0) != 0) {
    tbdprintf(TB_ERROR, "CMessenger::Connect(%s), failed StartThread\n", m_logName.c_str());
    return kMsgStreamError;
  }
  std::lock_guard<std::mutex> threadHold(m_threadLock);
  m_readThread = std::move(thread);
  return kMsgOk;
}

int CMessenger::DisConnect() {
  {
    std::lock_guard<std::mutex> hold(m_threadLock);
    if (m_readThread) {
      m_readThread->MarkStopping();
      m_readThread->StopThread(true, 5000);
    }
  }
  {
    std::lock_guard<std::mutex> hold(m_streamLock);
    if (m_stream) m_stream->CloseSocket();
  }
  {
    CTBCritSec hold(m_sendLock);
    tbdprintf(TB_INFO, "CMessenger::DisConnect(%s)\n", m_logName.c_str());
    if (m_stream) m_stream->Disconnect();
    m_connection.fetch_add(1);
    m_awaitingSinceMs = 0;
  }
  WakeHandlers();
  WakeAnswerWaiters();
  // Waited for with no lock held, so a handler on the read thread can still send. The read
  // thread itself (a handler that disconnects) leaves its own stop to the next Connect,
  // DisConnect or Destroy.
  std::unique_ptr<CReadThread> thread;
  {
    std::lock_guard<std::mutex> hold(m_threadLock);
    if (m_readThread && !m_readThread->IsCurrentThread()) thread = std::move(m_readThread);
  }
  if (thread && thread->StopThread(false, m_stopWaitMs.load()) == kWorkerStopTimedOut) {
    tbdprintf(TB_ERROR, "CMessenger::DisConnect(%s), read thread not stopping, abandoned\n",
              m_logName.c_str());
    std::lock_guard<std::mutex> hold(m_threadLock);
    m_abandonedThreads.push_back(std::move(thread));
  }
  return kMsgOk;
}

void CMessenger::SetStream(CStreamBase* stream) {
  DisConnect();
  const bool stillRead = HasRunningThreads();
  CTBCritSec hold(m_sendLock);
  std::lock_guard<std::mutex> streamHold(m_streamLock);
  if (stillRead && m_stream) {
    std::lock_guard<std::mutex> threadHold(m_threadLock);
    m_retiredStreams.push_back(std::move(m_stream));
  }
  m_stream.reset(stream);
}

// A message handed to the writer: its bytes and the connection it was made for.
struct CMessenger::CQueuedWrite {
  int32_t type = 0;
  uint32_t connection = 0;
  CMessageBuffer bytes;
};

namespace {

// Written messages kept for the next ones, so that sending allocates nothing.
constexpr size_t kSpareWrites = 16;

}  // namespace

int CMessenger::Send(CMessage* message) {
  if (!message) return kMsgNoMessage;
  // Made whole before it is handed over: a message that cannot be written puts nothing on
  // the wire.
  thread_local CMessageBuffer buffer;
  buffer.Clear();
  const int32_t type = message->GetType();
  if (message->Write(buffer) != 0) return SendQueued({}, type);
  const Made made{type, &buffer, message};
  return SendQueued({&made, 1}, type);
}

std::unique_ptr<CMessenger::CQueuedWrite> CMessenger::TakeSpare() {
  if (m_spare.empty()) return std::make_unique<CQueuedWrite>();
  std::unique_ptr<CQueuedWrite> write = std::move(m_spare.back());
  m_spare.pop_back();
  return write;
}

void CMessenger::KeepSpare(std::unique_ptr<CQueuedWrite> write) {
  if (m_spare.size() >= kSpareWrites) return;
  write->bytes.Clear();
  m_spare.push_back(std::move(write));
}

int CMessenger::SendQueued(std::span<const Made> made, int32_t unmadeType) {
  if (made.empty()) {
    {
      CTBCritSec hold(m_sendLock);
      if (!m_stream) return kMsgNoMessage;
      tbdprintf(TB_ERROR, "CMessenger::Send(%s), failed write type: %d\n", m_logName.c_str(), unmadeType);
      m_writeFailed = true;
    }
    DisConnect();
    return kMsgWriteFailed;
  }
  {
    std::lock_guard<std::mutex> hold(m_queueLock);
    if (m_writeFailed.load()) return kMsgWriteFailed;
    const uint32_t connection = m_connection.load();
    for (const Made& one : made) {
      // The bytes are the writer's now; the sender keeps the spare's storage for its next.
      std::unique_ptr<CQueuedWrite> write = TakeSpare();
      write->type = one.type;
      write->connection = connection;
      write->bytes.Swap(*one.buffer);
      m_queued.push_back(std::move(write));
      if (one.message) {
        one.message->SetHandOver({connection, ++m_handedOver});
        if (one.message->AwaitsReply()) m_requestedOrder.store(m_handedOver);
      }
    }
    // A write is under way: its writer takes these too, in their turn.
    if (m_writerActive) return kMsgOk;
    m_writerActive = true;
  }
  // This thread writes until nothing is left to write, whatever other threads hand over
  // meanwhile. Its own messages are all in the first batch.
  int result = -1;
  bool failedHere = false;
  for (;;) {
    {
      CTBCritSec hold(m_sendLock);
      {
        std::lock_guard<std::mutex> queueHold(m_queueLock);
        m_writing.swap(m_queued);
      }
      const bool failedBefore = m_writeFailed.load();
      const int batch = WriteBatch();
      if (batch == kMsgWriteFailed && !failedBefore && m_writeFailed.load()) failedHere = true;
      if (result < 0) result = batch;
    }
    std::lock_guard<std::mutex> queueHold(m_queueLock);
    for (auto& write : m_writing) KeepSpare(std::move(write));
    m_writing.clear();
    if (m_queued.empty()) {
      m_writerActive = false;
      break;
    }
  }
  // Outside the send lock: DisConnect waits for the read thread, whose handlers may send.
  if (failedHere) DisConnect();
  return result;
}

int CMessenger::WriteBatch() {
  if (!m_stream) return kMsgNoMessage;
  // A message whose write failed may have left its start on the wire: nothing more goes
  // behind it on this connection. Messages made for a connection closed since are dropped.
  if (m_writeFailed.load()) return kMsgWriteFailed;
  const uint32_t connection = m_connection.load();
  std::erase_if(m_writing, [connection](const auto& write) { return write->connection != connection; });
  if (m_writing.empty()) return kMsgWriteFailed;
  if (WriteGroup()) return kMsgOk;
  for (const auto& write : m_writing) {
    tbdprintf(TB_ERROR, "CMessenger::Send(%s), failed write type: %d\n", m_logName.c_str(), write->type);
  }
  // What the stream still holds of them never goes out.
  m_stream->DiscardBuffered();
  m_writeFailed = true;
  return kMsgWriteFailed;
}

bool CMessenger::WriteGroup() {
  CStreamBase& stream = *m_stream;
  auto put = [&stream](const uint8_t* data, size_t size) { return stream.WriteBytes(size, data) == 0; };
  m_group.clear();
  for (const auto& write : m_writing) {
    const uint8_t* data = write->bytes.Data();
    const size_t size = write->bytes.Size();
    if (m_writing.size() == 1 || size >= kGroupBytes) {
      if (!m_group.empty() && !put(m_group.data(), m_group.size())) return false;
      m_group.clear();
      if (!put(data, size)) return false;
      continue;
    }
    if (m_group.size() + size > kGroupBytes) {
      if (!put(m_group.data(), m_group.size())) return false;
      m_group.clear();
    }
    m_group.insert(m_group.end(), data, data + size);
  }
  if (!m_group.empty() && !put(m_group.data(), m_group.size())) return false;
  return stream.Flush() == 0;
}

int CMessenger::SendWithId(int32_t id, CMessage* message) {
  if (!message) return kMsgNoMessage;
  message->SetId(id);
  return Send(message);
}

int CMessenger::SendAsync(CMessage* message, int wait) {
  if (!message) return kMsgNoMessage;
  message->SetId(CMessage::NextId());
  CSignallingMessageHandler* handler = wait ? CreateWaitingHandler(message) : nullptr;
  const int rc = Send(message);
  if (rc != kMsgOk) {
    if (handler) DropWaitingHandler(handler);
    return rc;
  }
  if (handler) message->SetOwner(this);
  return kMsgOk;
}

int CMessenger::SendAsyncTogether(const std::vector<CMessage*>& messages, int wait) {
  if (messages.empty()) return kMsgOk;
  for (CMessage* message : messages) {
    if (!message) return kMsgNoMessage;
  }
  std::vector<CSignallingMessageHandler*> handlers;
  std::vector<CMessageBuffer> buffers(messages.size());
  std::vector<Made> made;
  made.reserve(messages.size());
  bool allMade = true;
  int32_t unmadeType = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    CMessage* message = messages[i];
    message->SetId(CMessage::NextId());
    if (wait) handlers.push_back(CreateWaitingHandler(message));
    if (!allMade) continue;
    if (message->Write(buffers[i]) != 0) {
      // None of them goes out when one cannot be made.
      allMade = false;
      unmadeType = message->GetType();
      continue;
    }
    made.push_back(Made{message->GetType(), &buffers[i], message});
  }
  if (!allMade) made.clear();
  const int rc = SendQueued(made, unmadeType);
  if (rc != kMsgOk) {
    for (CSignallingMessageHandler* handler : handlers) DropWaitingHandler(handler);
    return rc;
  }
  if (wait) {
    for (CMessage* message : messages) message->SetOwner(this);
  }
  return kMsgOk;
}

CMessage* CMessenger::WaitForReply(int& result, CMessage* message, int ms) {
  auto* handler = dynamic_cast<CSignallingMessageHandler*>(FindWaitingHandler(message, false));
  if (!handler) return nullptr;
  CMessage* reply = ReceiveMessage(result, message, ms, handler);
  if (reply) DropWaitingHandler(handler);
  return reply;
}

CMessage* CMessenger::SendAndReceive(CMessage* request, int32_t expectedType, int& result, int& sent,
                                     int ms) {
  sent = 0;
  if (!request) {
    result = kMsgNoMessage;
    return nullptr;
  }
  request->SetId(CMessage::NextId());
  CSignallingMessageHandler* handler = CreateWaitingHandler(request);
  result = Send(request);
  if (result != kMsgOk) {
    DropWaitingHandler(handler);
    return nullptr;
  }
  sent = 1;
  CMessage* reply = ReceiveMessage(result, request, ms, handler);
  DropWaitingHandler(handler);
  if (reply && reply->GetType() != expectedType) {
    tbdprintf(TB_ERROR, "CMessenger::SendAndReceive(%s), reply type wrong: expecting: %d got: %d\n",
              m_logName.c_str(), expectedType, reply->GetType());
    reply->Release();
    result = kMsgWrongReplyType;
    return nullptr;
  }
  return reply;
}

CMessage* CMessenger::ReceiveMessage(int& result, CMessage*, int ms, CSignallingMessageHandler* handler) {
  if (!IsOpen() || !handler) {
    result = kMsgStreamError;
    return nullptr;
  }
  CMessage* reply = handler->WaitForReply(ms < 0 ? qb::platform::kInfinite : static_cast<uint32_t>(ms));
  if (reply) {
    result = kMsgOk;
  } else {
    result = handler->IsLost() ? kMsgConnectionLost : kMsgTimeout;
  }
  return reply;
}

int CMessenger::CanWrite() {
  CTBCritSec hold(m_sendLock);
  return m_stream ? m_stream->CanWrite() : 0;
}

size_t CMessenger::GetQueuedCount() {
  std::lock_guard<std::mutex> hold(m_queueLock);
  return m_queued.size();
}

void CMessenger::WakeHandlers() {
  CTBCritSec hold(m_handlerLock);
  for (const auto& [id, handler] : m_waiting) handler->OnMessage(nullptr);
  for (CMessageHandler* handler : m_handlers) handler->OnMessage(nullptr);
}

void CMessenger::AddHandler(CMessageHandler* handler) {
  CTBCritSec hold(m_handlerLock);
  handler->m_listedOrder = ++m_handlersAdded;
  if (CMessage* request = handler->GetRequest()) {
    handler->m_listedId = request->GetId();
    handler->m_listedWaiting = true;
    m_waiting.emplace(handler->m_listedId, handler);
  } else {
    m_handlers.push_back(handler);
  }
}

void CMessenger::RemoveHandler(CMessageHandler* handler) {
  CTBCritSec hold(m_handlerLock);
  if (handler->m_listedWaiting) {
    auto [first, last] = m_waiting.equal_range(handler->m_listedId);
    auto it = std::find_if(first, last, [handler](const auto& entry) { return entry.second == handler; });
    if (it != last) {
      m_waiting.erase(it);
      handler->m_listedWaiting = false;
    }
    return;
  }
  auto it = std::find(m_handlers.begin(), m_handlers.end(), handler);
  if (it != m_handlers.end()) m_handlers.erase(it);
}

template <typename Accepts>
CMessageHandler* CMessenger::NewestWaiting(int32_t id, Accepts accepts) {
  CMessageHandler* newest = nullptr;
  auto [first, last] = m_waiting.equal_range(id);
  for (auto it = first; it != last; ++it) {
    CMessageHandler* handler = it->second;
    if ((!newest || handler->m_listedOrder > newest->m_listedOrder) && accepts(handler)) newest = handler;
  }
  return newest;
}

CMessageHandler* CMessenger::FindWaitingHandler(CMessage* request, bool remove) {
  CTBCritSec hold(m_handlerLock);
  auto forRequest = [request](CMessageHandler* handler) { return handler->GetRequest() == request; };
  CMessageHandler* found = NewestWaiting(request->GetId(), forRequest);
  if (!found) {
    // A request whose id changed since its handler was added.
    for (const auto& [id, handler] : m_waiting) {
      if (forRequest(handler) && (!found || handler->m_listedOrder > found->m_listedOrder)) found = handler;
    }
  }
  if (found && remove) RemoveHandler(found);
  return found;
}

void CMessenger::OnMessageDestroyed(CMessage* message) {
  CMessageHandler* handler = FindWaitingHandler(message, true);
  if (!handler) return;
  handler->DetachRequest();  // the message is already going; its reference is not released again
  if (handler->IsOwnedByMessenger()) FreeOwned(handler);
}

CSignallingMessageHandler* CMessenger::CreateWaitingHandler(CMessage* request) {
  auto* handler = new CSignallingMessageHandler(request);
  request->SetAwaitsReply();
  AddHandler(handler);
  uint64_t none = 0;
  m_awaitingSinceMs.compare_exchange_strong(none, qb::platform::MonotonicMs());
  return handler;
}

uint64_t CMessenger::GetUnansweredMs() const {
  const uint64_t since = m_awaitingSinceMs.load();
  return since == 0 ? 0 : qb::platform::MonotonicMs() - since;
}

bool CMessenger::AnsweredAfter(CHandOver after) const {
  if (m_connection.load() != after.connection) return false;
  const bool answered = m_answeredOrder.load() > after.order;
  // Read again: an answer counted on a later connection must not pass for one on this.
  return answered && m_connection.load() == after.connection;
}

bool CMessenger::WaitAnsweredAfter(CHandOver after, int ms, int idleMs) {
  if (AnsweredAfter(after)) return true;
  if (ms <= 0 || m_connection.load() != after.connection) return false;
  const auto start = std::chrono::steady_clock::now();
  const auto done = [&] {
    return m_connection.load() != after.connection || m_answeredOrder.load() > after.order;
  };
  m_answerWaiters.fetch_add(1);
  {
    std::unique_lock<std::mutex> hold(m_answerLock);
    // Past idleMs it waits on only while a request handed over after it is out: with none,
    // no answer comes that could show the message was read.
    if (!m_answerSignal.wait_until(hold, start + std::chrono::milliseconds(std::min(idleMs, ms)), done) &&
        m_requestedOrder.load() > after.order) {
      m_answerSignal.wait_until(hold, start + std::chrono::milliseconds(ms), done);
    }
  }
  m_answerWaiters.fetch_sub(1);
  return AnsweredAfter(after);
}

void CMessenger::NoteAnswered(const CMessage& request) {
  const CHandOver handOver = request.GetHandOver();
  if (handOver.order == 0 || handOver.connection != m_connection.load()) return;
  uint64_t seen = m_answeredOrder.load();
  while (seen < handOver.order && !m_answeredOrder.compare_exchange_weak(seen, handOver.order)) {
  }
  if (m_answerWaiters.load() > 0) WakeAnswerWaiters();
}

void CMessenger::WakeAnswerWaiters() {
  { std::lock_guard<std::mutex> hold(m_answerLock); }
  m_answerSignal.notify_all();
}

uint64_t CMessenger::GetSilentMs() const { return qb::platform::MonotonicMs() - m_lastHeardMs.load(); }

void CMessenger::DropWaitingHandlers(CMessage* request) {
  if (!request) return;
  while (CMessageHandler* handler = FindWaitingHandler(request, true)) {
    if (request->GetOwner() == this) request->SetOwner(nullptr);
    if (handler->IsOwnedByMessenger()) FreeOwned(handler);
  }
}

void CMessenger::DropWaitingHandler(CMessageHandler* handler) {
  CTBCritSec hold(m_handlerLock);
  RemoveHandler(handler);
  CMessage* request = handler->GetRequest();
  if (request && request->GetOwner() == this) request->SetOwner(nullptr);
  FreeOwned(handler);
}

void CMessenger::FreeOwned(CMessageHandler* handler) {
  if (auto* signalling = dynamic_cast<CSignallingMessageHandler*>(handler)) {
    // The request is its sender's again at once, whoever frees the handler.
    signalling->ReleaseRequest();
    signalling->LetGo();
  } else {
    delete handler;
  }
}

int CMessenger::SkipItem(CStreamBase& stream) {
  int64_t count = 0;
  if (stream.ReadInt64(count) != 0 || count < 0) return 0;
  uint8_t piece[4096];
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, sizeof piece));
    if (stream.ReadFully(n, piece) != 0) return 0;
    count -= static_cast<int64_t>(n);
  }
  return 1;
}

int CMessenger::ReadAndDispatch(int ms) {
  int result = kMsgStreamError;
  CMessage* message = ReceiveMessageInternal(result, ms);
  if (!message) return result;
  // The other end answers.
  m_lastHeardMs = qb::platform::MonotonicMs();
  m_awaitingSinceMs = 0;
  Dispatch(message);
  return kMsgOk;
}

CMessage* CMessenger::ReceiveMessageInternal(int& result, int ms) {
  result = kMsgStreamError;
  if (!IsOpen()) return nullptr;
  CStreamBase& stream = *m_stream;
  int error = 0;
  if (!stream.WaitForData(ms, error)) {
    result = error == kStreamTimedOut ? kMsgTimeout : kMsgStreamError;
    return nullptr;
  }
  // Once a message has begun, any failure leaves the stream out of step: stream error.
  int32_t type = 0;
  int32_t version = 0;
  int32_t id = 0;
  if (stream.ReadInt32(type) != 0) {
    tbdprintf(TB_WARN, "CMessenger::ReceiveMessageInternal(%s), failed reading type\n", m_logName.c_str());
    return nullptr;
  }
  if (stream.ReadInt32(version) != 0) {
    tbdprintf(TB_WARN, "CMessenger::ReceiveMessageInternal(%s): failed reading message version for type: %d\n",
              m_logName.c_str(), type);
    return nullptr;
  }
  if (stream.ReadInt32(id) != 0) {
    tbdprintf(TB_WARN, "CMessenger::ReceiveMessageInternal(%s): failed reading message id\n", m_logName.c_str());
    return nullptr;
  }
  const int32_t requestType = m_factory->GetRequestType(type);
  CMessage* request = nullptr;
  if (requestType != -1) {
    CTBCritSec hold(m_handlerLock);
    CMessageHandler* handler =
        NewestWaiting(id, [&](CMessageHandler* h) { return h->GetRequest() && h->Matches(requestType, type, id); });
    if (handler) {
      request = handler->GetRequest();
      request->AddRef();
    }
  }
  CMessage* message = m_factory->CreateMessage(type, version, request);
  if (request) request->Release();
  if (!message) {
    tbdprintf(TB_ERROR, "CMessenger::ReceiveMessageInternal(%s): type: %d not supported\n", m_logName.c_str(),
              type);
    result = kMsgUnknownType;
    return nullptr;
  }
  message->SetId(id);
  if (message->Read(stream) != 0) {
    tbdprintf(TB_ERROR, "CMessenger::ReceiveMessageInternal(%s): failed reading message\n", m_logName.c_str());
    message->Release();
    return nullptr;
  }
  result = kMsgOk;
  return message;
}

void CMessenger::Dispatch(CMessage* message) {
  const int32_t type = message->GetType();
  const int32_t requestType = m_factory->GetRequestType(type);
  const int32_t id = message->GetId();
  CTBCritSec hold(m_handlerLock);
  // Waiting handlers first, then handlers for one type, then catch-all handlers; newest first.
  auto pick = [&](auto accepts) -> CMessageHandler* {
    for (auto it = m_handlers.rbegin(); it != m_handlers.rend(); ++it) {
      if (accepts(*it) && (*it)->Matches(requestType, type, id)) return *it;
    }
    return nullptr;
  };
  CMessageHandler* chosen =
      NewestWaiting(id, [&](CMessageHandler* h) { return h->GetRequest() && h->Matches(requestType, type, id); });
  if (!chosen) chosen = pick([](CMessageHandler* h) { return !h->GetRequest() && h->GetType() != -1; });
  if (!chosen) chosen = pick([](CMessageHandler* h) { return !h->GetRequest() && h->GetType() == -1; });
  if (!chosen) {
    hold.Unlock();
    tbdprintf(TB_INFO, "CMessenger::Dispatch, no handler for type: %d\n", type);
    message->Release();
    return;
  }
  if (CMessage* request = chosen->GetRequest()) NoteAnswered(*request);
  // A waiting handler is held while its reply is handed over, so its waiter, once woken,
  // neither finds the lock taken nor frees the handler under this thread.
  if (auto* signalling = dynamic_cast<CSignallingMessageHandler*>(chosen)) {
    signalling->Hold();
    hold.Unlock();
    signalling->OnMessage(message);
    signalling->LetGo();
    return;
  }
  hold.Unlock();
  chosen->OnMessage(message);
}

}  // namespace Brellix_CppComm
