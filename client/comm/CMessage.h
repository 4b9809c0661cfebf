// The base of every server protocol message: a fixed header (type, version, message id)
// followed by a body that the type decides. Messages are reference counted and used by one
// thread at a time; the message id counter is process-wide and thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/CBaseRefCountObj.h"

namespace Brellix_CppComm {

class CMessenger;
class CStreamBase;

// Draws message ids 1, 2, ... INT_MAX, then 1 again; 0 is never drawn. Thread-safe.
class CMessageIdCounter {
 public:
  explicit CMessageIdCounter(int32_t last = 0) : m_last(last) {}
  int32_t Next();

 private:
  std::atomic<int32_t> m_last;
};

// Where a message went out: the connection it was handed over for and its place among every
// message handed over to its messenger, 1, 2, ... (0: never handed over).
struct CHandOver {
  uint32_t connection = 0;
  uint64_t order = 0;
};

class CMessage : public CBaseRefCountObj {
 public:
  explicit CMessage(int32_t version = 1) : m_version(version) {}
  // Asks the owning messenger, when there is one, to drop this message's waiting handler.
  ~CMessage() override;

  // Reads the body (and the item) of an incoming message; 0 on success. A class that is
  // only ever sent answers -1.
  virtual int Read(CStreamBase& stream);
  // Writes header, body and item of an outgoing message; 0 on success. A class that is only
  // ever received answers -1.
  virtual int Write(CStreamBase& stream);
  virtual int32_t GetType() const = 0;

  // Writes type, version and id as big-endian int32s; the first failing write's result.
  int WriteHeader(CStreamBase& stream);

  int32_t GetId() const { return m_id; }
  void SetId(int32_t id) { m_id = id; }
  int32_t GetVersion() const { return m_version; }
  void SetVersion(int32_t version) { m_version = version; }

  // A fresh id from the process-wide counter.
  static int32_t NextId();

  // Where the last send of this message went out.
  CHandOver GetHandOver() const {
    const uint64_t order = m_handedOrder.load(std::memory_order_acquire);
    return {m_handedConnection.load(std::memory_order_relaxed), order};
  }

 private:
  friend class CMessenger;
  // The messenger that holds a waiting handler for this message, or nullptr.
  void SetOwner(CMessenger* messenger) { m_owner.store(messenger); }
  CMessenger* GetOwner() const { return m_owner.load(); }
  void SetHandOver(CHandOver handOver) {
    m_handedConnection.store(handOver.connection, std::memory_order_relaxed);
    m_handedOrder.store(handOver.order, std::memory_order_release);
  }
  // A handler waits for this message's reply (set before it is sent).
  void SetAwaitsReply() { m_awaitsReply.store(true, std::memory_order_relaxed); }
  bool AwaitsReply() const { return m_awaitsReply.load(std::memory_order_relaxed); }

  int32_t m_id = 0;
  int32_t m_version;
  std::atomic<CMessenger*> m_owner{nullptr};
  // Set by the sending thread; read by the read thread when the reply comes.
  std::atomic<uint32_t> m_handedConnection{0};
  std::atomic<uint64_t> m_handedOrder{0};
  std::atomic<bool> m_awaitsReply{false};
};

}  // namespace Brellix_CppComm
