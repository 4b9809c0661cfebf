// A request whose reply is matched to it by a cookie: item 0 the sender's id, item 1 the
// cookie's 32-bit id, which the service copies into item 1 of its reply. The id is looked up
// in a table of waiting requests, so a reply can reach nothing but a request that still
// waits. Thread-safe: a reply may be delivered from any thread while the owner waits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/ipc/CBusMsg.h"
#include "platform/Sync.h"

class CSyncMsgCookie {
 public:
  int32_t GetId() const { return m_id; }
  // Waits up to timeoutMs for the reply and ends the wait for good: the reply, or nullptr.
  // A reply that arrives later is dropped.
  CRefPtr<CBusMsg> WaitForReply(uint32_t timeoutMs);

 private:
  friend class CSyncBusMsg;
  explicit CSyncMsgCookie(int32_t id) : m_id(id) {}

  const int32_t m_id;
  qb::platform::Event m_replied{true, false};
  std::mutex m_lock;
  CRefPtr<CBusMsg> m_reply;  // guarded by m_lock
};

class CSyncBusMsg : public CBusMsg {
 public:
  CSyncBusMsg(int32_t type, const char* senderId);
  ~CSyncBusMsg() override;

  // This request's cookie while item 1 still holds its id, else nullptr.
  CSyncMsgCookie* GetCookie() const;

  // Hands a reply to the request whose cookie id is in the reply's item 1, taking a
  // reference of its own. False when no request waits for that id; the reply is then
  // dropped.
  static bool DeliverReply(CBusMsg* reply);

 private:
  std::unique_ptr<CSyncMsgCookie> m_cookie;
};
