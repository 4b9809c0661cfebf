/*
 * Pairs replies with waiting requests through one process-wide table of cookies. Constructing a
 * request files its cookie, DeliverReply takes it out and signals it, and the end of the wait or
 * the request's destructor removes an entry still there. An id can therefore be answered once per
 * filing.
 */
#include "common/ipc/CSyncBusMsg.h"

#include <unordered_map>

namespace {

// Requests that still wait for their reply, by cookie id.
struct CookieTable {
  std::mutex lock;
  std::unordered_map<int32_t, CSyncMsgCookie*> waiting;  // guarded by lock
  int32_t lastId = 0;                                    // guarded by lock
};

CookieTable& Table() {
  static CookieTable table;
  return table;
}

void Forget(int32_t id) {
  CookieTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  table.waiting.erase(id);
}

}  // namespace

CRefPtr<CBusMsg> CSyncMsgCookie::WaitForReply(uint32_t timeoutMs) {
  m_replied.Wait(timeoutMs);
  // Forgetting comes before the reply is taken: one delivered just after a timeout is still
  // returned, and none can be stored later.
  Forget(m_id);
  std::lock_guard<std::mutex> hold(m_lock);
  return std::move(m_reply);
}

CSyncBusMsg::CSyncBusMsg(int32_t type, const char* senderId) : CBusMsg(type) {
  CookieTable& table = Table();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    int32_t id = table.lastId;
    do {
      // Ids stay positive: after INT32_MAX comes 1, or 2 while 1 still waits.
      id = id == INT32_MAX ? 1 : id + 1;
    } while (table.waiting.count(id));
    table.lastId = id;
    m_cookie.reset(new CSyncMsgCookie(id));
    table.waiting[id] = m_cookie.get();
  }
  AddString(senderId);
  AddInt(m_cookie->GetId());
}

CSyncBusMsg::~CSyncBusMsg() { Forget(m_cookie->GetId()); }

CSyncMsgCookie* CSyncBusMsg::GetCookie() const {
  int32_t id = 0;
  return GetInt(1, id) == 0 && id == m_cookie->GetId() ? m_cookie.get() : nullptr;
}

bool CSyncBusMsg::DeliverReply(CBusMsg* reply) {
  const CBusMsgItem* item = nullptr;
  if (!reply || reply->GetItem(1, item) != 0 || item->GetKind() != kBusItemInt) return false;
  CookieTable& table = Table();
  // Held until the event is set, because the owner's Forget needs this lock before the cookie can
  // be destroyed.
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.waiting.find(item->GetInt());
  if (it == table.waiting.end()) return false;
  CSyncMsgCookie* cookie = it->second;
  table.waiting.erase(it);
  reply->AddRef();
  {
    std::lock_guard<std::mutex> replyHold(cookie->m_lock);
    cookie->m_reply.reset(reply);
  }
  cookie->m_replied.Set();
  return true;
}
