// A message connection over one byte stream: framed messages are handed to one writer at a
// time, which puts them on the wire in the order they came; one read thread reads every
// incoming message and hands it to a registered handler, and replies find the requests that
// wait for them by message id and request type.
// Thread-safe. Created with new and freed only through Destroy (or CMessengerPtr), which
// keeps a messenger whose read thread has not stopped until that thread has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/comm/CommResults.h"
#include "client/comm/CMessage.h"
#include "client/comm/CMessageFactory.h"
#include "client/comm/CMessageHandler.h"
#include "client/comm/CStreamBase.h"
#include "client/comm/ItemStreams.h"
#include "common/CTBCritSec.h"

namespace Brellix_CppComm {

class CMessageBuffer;

class CMessengerListener {
 public:
  virtual ~CMessengerListener() = default;
  // Reading stopped for a reason other than a time-out (kMsgUnknownType, kMsgStreamError).
  // Called on the read thread; the requests that wait for replies are woken after it.
  virtual void OnMessengerProblem(int32_t code) = 0;
};

class CMessenger {
 public:
  static constexpr int kReadWaitMs = 500;
  static constexpr uint32_t kDefaultStopWaitMs = 30000;

  // Takes ownership of stream (may be nullptr); factory is not owned. logName ("broker",
  // "storage") appears in every trace line and in the read thread's name.
  CMessenger(CStreamBase* stream, CMessageFactory* factory, const std::string& logName);
  CMessenger(const CMessenger&) = delete;
  CMessenger& operator=(const CMessenger&) = delete;

  // Disconnects and frees messenger; while one of its read threads still runs, keeps it
  // instead (traced at ERROR) until ReapAbandoned finds the thread ended.
  static void Destroy(CMessenger* messenger);
  // Frees kept messengers whose read threads have ended; answers how many are still kept.
  static int ReapAbandoned();

  // Not owned; set before Connect.
  void SetListener(CMessengerListener* listener) { m_listener = listener; }
  // The longest wait for the read thread to stop in DisConnect.
  void SetStopWait(uint32_t ms) { m_stopWaitMs.store(ms); }

  // 0; 7 when not open; 11 when the stream cannot open or the read thread cannot start.
  int Connect();
  int DisConnect();
  // Disconnects, then replaces (and deletes) the stream; takes ownership of stream.
  void SetStream(CStreamBase* stream);

  // Sends message with the id it has. It is made whole in memory first and handed to the
  // writer: the thread that finds no write under way writes it, with whatever other threads
  // hand over meanwhile, each whole and in the order handed over, several in one write; a
  // thread that finds a write under way leaves its message to that writer and does not wait.
  // 0 (written, or handed to the writer); 7 without message or stream; 8 when this thread's
  // write failed, or one has failed since the last Connect. A failed write closes the
  // connection and drops every message in it and behind it (none of it reaches the wire, and
  // the requests waiting for replies are woken without one), and nothing is written again
  // until the next Connect.
  int Send(CMessage* message);
  int SendWithId(int32_t id, CMessage* message);
  // Gives message a fresh id and sends it; with wait a handler collects its reply for
  // WaitForReply.
  int SendAsync(CMessage* message, int wait);
  // SendAsync of each of messages, in their order, in one write that no other thread's message
  // splits: one result for all of them (with wait, every handler is dropped on a failure).
  int SendAsyncTogether(const std::vector<CMessage*>& messages, int wait);
  // The reply to a message sent with SendAsync and wait, or nullptr (result 4 on time-out,
  // the handler then staying so that a later call can still collect the reply; 12 once the
  // connection that carried it has ended; without a handler result is left unchanged).
  CMessage* WaitForReply(int& result, CMessage* message, int ms);
  // Sends request with a fresh id and waits up to ms for its reply, which the caller
  // releases. result: 0, a Send failure, 4 time-out, 12 connection ended, 9 reply of another
  // type than expected.
  CMessage* SendAndReceive(CMessage* request, int32_t expectedType, int& result, int& sent, int ms);
  CMessage* ReceiveMessage(int& result, CMessage* request, int ms, CSignallingMessageHandler* handler);
  int CanWrite();
  // Messages handed over and waiting behind the write under way.
  size_t GetQueuedCount();
  // Changes whenever the connection is closed: a request sent under an older number can no
  // longer be answered.
  uint32_t GetConnectionNumber() const { return m_connection.load(); }
  // Whether the other end has answered, on the connection after names, a request handed over
  // after it: it has then read everything up to after. Waits up to ms for such an answer, past
  // idleMs only while a request handed over after it waits for its reply; false at once when
  // that connection has closed.
  bool WaitAnsweredAfter(CHandOver after, int ms, int idleMs);
  // How long a request that waits for its reply has gone without any message coming from the
  // other end, in milliseconds; 0 when none waits (or a message came since it was sent).
  uint64_t GetUnansweredMs() const;
  // Milliseconds since the last message came, or since the connection opened.
  uint64_t GetSilentMs() const;

  // Handlers are not owned unless IsOwnedByMessenger says so; an owner's handler must stay
  // alive until it is removed and the read thread has stopped.
  void AddHandler(CMessageHandler* handler);
  void RemoveHandler(CMessageHandler* handler);
  // The newest handler waiting for request, taken out of the list when remove is set.
  CMessageHandler* FindWaitingHandler(CMessage* request, bool remove);
  void OnMessageDestroyed(CMessage* message);
  CSignallingMessageHandler* CreateWaitingHandler(CMessage* request);
  // Stops waiting for replies to request: its waiting handlers are removed and deleted (a
  // reply that comes later is dropped). The caller holds its own reference to request.
  void DropWaitingHandlers(CMessage* request);

  // Reads a length-prefixed item and throws it away: 1, or 0 on a failed read or a negative
  // count.
  static int SkipItem(CStreamBase& stream);

  // One turn of the read thread: reads one whole message, waiting up to ms for its start,
  // and dispatches it. 0 when a message was dispatched, else the read's result (4, 10, 11).
  // The read thread runs it; an owner that has not connected may run it on its own thread
  // instead (never both at once).
  int ReadAndDispatch(int ms);

 private:
  class CReadThread;
  struct CQueuedWrite;
  // Small messages share a write up to this many bytes, a TLS record's worth.
  static constexpr size_t kGroupBytes = 16384;

  ~CMessenger();
  bool IsOpen() const { return m_stream && m_factory; }
  // Reads one whole message, waiting up to ms for its start.
  CMessage* ReceiveMessageInternal(int& result, int ms);
  void Dispatch(CMessage* message);
  // Under m_handlerLock: the newest waiting handler listed under id that accepts.
  template <typename Accepts>
  CMessageHandler* NewestWaiting(int32_t id, Accepts accepts);
  // Wakes every handler without a message: replies can no longer come.
  void WakeHandlers();
  // Removes and frees a waiting handler.
  void DropWaitingHandler(CMessageHandler* handler);
  // Frees a handler the messenger owns (one the read thread may still hold is let go).
  static void FreeOwned(CMessageHandler* handler);
  // A message of type made whole in buffer.
  struct Made {
    int32_t type;
    CMessageBuffer* buffer;
    CMessage* message;  // told where it went out; may be null
  };
  // Hands made over (one after the other, each buffer's bytes taken and its storage exchanged
  // for a spare write's) and sends them as Send does. With none (a message that could not be
  // made, of type unmadeType), the connection is closed as after a failed write.
  int SendQueued(std::span<const Made> made, int32_t unmadeType);
  // Under m_queueLock: a written message's storage to reuse, or a new one; and back.
  std::unique_ptr<CQueuedWrite> TakeSpare();
  void KeepSpare(std::unique_ptr<CQueuedWrite> write);
  // The writer's turn under m_sendLock: writes the batch in m_writing; its result.
  int WriteBatch();
  // Under m_sendLock: puts the messages in m_writing on the stream and flushes it.
  bool WriteGroup();
  bool HasRunningThreads();
  // Takes the answer to request into what WaitAnsweredAfter looks at.
  void NoteAnswered(const CMessage& request);
  bool AnsweredAfter(CHandOver after) const;
  // Wakes the threads in WaitAnsweredAfter.
  void WakeAnswerWaiters();

  std::unique_ptr<CStreamBase> m_stream;  // replaced under m_sendLock and m_streamLock
  CMessageFactory* m_factory;
  CMessengerListener* m_listener = nullptr;
  const std::string m_logName;
  std::atomic<uint32_t> m_stopWaitMs{kDefaultStopWaitMs};
  std::atomic<uint32_t> m_connection{0};
  // Monotonic milliseconds: since when a request waits with nothing heard (0: none), and when
  // a message last came.
  std::atomic<uint64_t> m_awaitingSinceMs{0};
  std::atomic<uint64_t> m_lastHeardMs{0};

  CCriticalSection m_sendLock;     // serialises writes, connect, disconnect
  std::atomic<bool> m_writeFailed{false};  // a write failed since Connect; set under m_sendLock
  std::vector<std::unique_ptr<CQueuedWrite>> m_writing;  // the batch being written; the writer's
  std::vector<uint8_t> m_group;          // small messages joined; guarded by m_sendLock
  std::mutex m_queueLock;                // guards the three below; never held across a write
  std::vector<std::unique_ptr<CQueuedWrite>> m_queued;  // handed over, oldest first
  std::vector<std::unique_ptr<CQueuedWrite>> m_spare;   // written, kept for the next messages
  bool m_writerActive = false;           // a thread writes, and takes m_queued before it stops
  uint64_t m_handedOver = 0;             // messages handed over, ever; guarded by m_queueLock
  // The hand-over order of the last request a handler waits a reply for; set under m_queueLock.
  std::atomic<uint64_t> m_requestedOrder{0};
  // The highest hand-over order of a request answered on the connection it went out on.
  std::atomic<uint64_t> m_answeredOrder{0};
  std::atomic<int> m_answerWaiters{0};
  std::mutex m_answerLock;  // only for m_answerSignal
  std::condition_variable m_answerSignal;
  CCriticalSection m_handlerLock;  // guards m_handlers
  std::mutex m_streamLock;         // held while the stream is closed from another thread or swapped
  // Handlers that wait for a reply, by the id of their request; the others in a list, newest
  // at the tail. Both guarded by m_handlerLock.
  std::unordered_multimap<int32_t, CMessageHandler*> m_waiting;
  std::list<CMessageHandler*> m_handlers;
  uint64_t m_handlersAdded = 0;  // guarded by m_handlerLock

  std::mutex m_threadLock;  // guards the three members below
  std::unique_ptr<CReadThread> m_readThread;
  // Read threads that did not stop in time and the streams they may still use; freed only
  // once those threads have ended.
  std::vector<std::unique_ptr<CReadThread>> m_abandonedThreads;
  std::vector<std::unique_ptr<CStreamBase>> m_retiredStreams;
};

struct CMessengerDeleter {
  void operator()(CMessenger* messenger) const { CMessenger::Destroy(messenger); }
};
using CMessengerPtr = std::unique_ptr<CMessenger, CMessengerDeleter>;

}  // namespace Brellix_CppComm
