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

 private:
  friend class CMessenger;
  // The messenger that holds a waiting handler for this message, or nullptr.
  void SetOwner(CMessenger* messenger) { m_owner.store(messenger); }
  CMessenger* GetOwner() const { return m_owner.load(); }

  int32_t m_id = 0;
  int32_t m_version;
  std::atomic<CMessenger*> m_owner{nullptr};
};

}  // namespace Brellix_CppComm
