// Receivers of incoming messages registered with a messenger: a handler waits either for the
// reply to one request or for unsolicited messages. A CSignallingMessageHandler is filled by
// the read thread and emptied by the waiting thread; its wake slot orders the two, so a reply
// that is already there when the wait begins costs no system call, and neither side locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/WakeSlot.h"

namespace Brellix_CppComm {

class CMessage;

class CMessageHandler {
 public:
  // A general handler (no request), for any type.
  CMessageHandler() = default;
  // Waits for the reply to request; takes a reference to it.
  explicit CMessageHandler(CMessage* request);
  virtual ~CMessageHandler();
  CMessageHandler(const CMessageHandler&) = delete;
  CMessageHandler& operator=(const CMessageHandler&) = delete;

  // 1 when the messenger deletes this handler; owners delete their own handlers.
  virtual int IsOwnedByMessenger() { return 0; }
  // Takes message and its reference; nullptr wakes a waiter without a message.
  virtual void OnMessage(CMessage* message) = 0;
  // With a request: the id and the request's type match. Without one: the message type
  // matches this handler's type, or the handler takes any type (-1).
  virtual int Matches(int32_t requestType, int32_t messageType, int32_t messageId);

  CMessage* GetRequest() const { return m_request; }
  // Forgets the request without releasing it (the request is being destroyed).
  void DetachRequest() { m_request = nullptr; }
  // Releases the request and forgets it.
  void ReleaseRequest();
  int32_t GetType() const { return m_type; }

 protected:
  CMessage* m_request = nullptr;  // one reference held
  int32_t m_type = -1;

 private:
  friend class CMessenger;
  // Where a messenger lists a handler that waits for a reply: the request's id when it was
  // added, and the order of adding. Guarded by that messenger's handler lock.
  int32_t m_listedId = 0;
  uint64_t m_listedOrder = 0;
  bool m_listedWaiting = false;
};

class CSignallingMessageHandler : public CMessageHandler {
 public:
  explicit CSignallingMessageHandler(CMessage* request) : CMessageHandler(request) {}

  int IsOwnedByMessenger() override { return 1; }
  // Freed through LetGo, never deleted directly: the messenger holds the handler from its
  // creation, and the read thread holds it while it hands a reply over outside the
  // messenger's lock; the last to let go frees it.
  void Hold() { m_holds.fetch_add(1, std::memory_order_relaxed); }
  void LetGo() {
    if (m_holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // A reply wakes the waiter; so does the loss of the connection (no message), once only:
  // the connection that carried the request can lose it only once.
  void OnMessage(CMessage* message) override;
  // Waits up to ms for the reply and takes it out (the caller releases it); nullptr when
  // none came or the wait was broken. Each wake-up is taken by one wait.
  CMessage* WaitForReply(uint32_t ms);
  // The connection that carried the request has ended: no reply can come any more.
  bool IsLost() const { return m_lost.load(); }

 private:
  ~CSignallingMessageHandler() override;

  std::atomic<int> m_holds{1};
  // Posted after each reply and after the loss; a wait takes one post.
  qb::platform::WakeSlot m_woken;
  std::atomic<CMessage*> m_reply{nullptr};  // one reference held
  std::atomic<bool> m_lost{false};          // a loss has woken the waiter
};

}  // namespace Brellix_CppComm
