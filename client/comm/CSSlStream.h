// The byte stream over TLS to one server: TLS 1.2 or later, the server's certificate chain
// verified against the system store plus an optional CA file, the host name checked.
// One reader thread and serialised writers may use it at once: every TLS call is made under
// the connection's lock on a non-blocking socket; waits, and the sends of the records a call
// made, happen outside that lock. Records a read makes (a key-update answer, an alert) are
// sent when that read ends, without waiting for the socket; what the socket does not take
// then goes first with the next write's records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/comm/CStreamBase.h"
#include "platform/Sync.h"

namespace Brellix_CppComm {

class CSSlStream : public CStreamBase {
 public:
  // Bytes the write buffer holds back until a flush.
  static constexpr size_t kBufferSize = 2000;
  // The largest TLS record: held bytes and the start of a larger write leave together in one.
  static constexpr size_t kRecordSize = 16384;
  // Longest wait for the next byte once a read or write has started.
  static constexpr int kDefaultStallTimeoutMs = 120000;

  // The certificate is always verified, whatever certCheck says; a stream without the
  // secure flag refuses to open. socketBufferSize 0 leaves the system's buffer sizes.
  CSSlStream(int32_t port, const std::string& host, int32_t timeoutMs, bool secure,
             bool keepAlive, bool certCheck, int32_t socketBufferSize);
  ~CSSlStream() override;
  CSSlStream(const CSSlStream&) = delete;
  CSSlStream& operator=(const CSSlStream&) = delete;

  // A PEM file of further trusted CA certificates, used besides the system store from the
  // next Open on; "" for none.
  void SetCaFile(const std::string& path);
  void SetStallTimeout(int ms) { m_stallTimeoutMs.store(ms); }
  // While cancel (not owned) is signalled, Open fails at once, and an Open under way (name
  // resolution, connect, handshake) ends. Set before Open.
  void SetCancelEvent(qb::platform::Waitable* cancel) { m_cancel = cancel; }

  int Open() override;
  int IsConnected() override;
  void CloseSocket() override;
  int Disconnect() override;
  int BytesAvailable() override;
  int WaitForData(int timeoutMs, int& error) override;

  int ReadByte(int32_t& value) override;
  int ReadInt32(int32_t& value) override;
  int ReadInt64(int64_t& value) override;
  int ReadString(std::string& text, int upper) override;
  int Receive(size_t size, void* buffer, size_t& received) override;
  int ReadFully(size_t size, void* buffer) override;
  int ReadUntil(size_t size, void* buffer, size_t& count, uint8_t delimiter, int& found) override;

  int CanWrite() override;
  void SetBuffered(bool on) override;
  int Flush() override;
  void DiscardBuffered() override { m_bufferCount = 0; }
  int WriteBytes(size_t size, const void* data) override;

 private:
  struct CConnection;
  struct CContext;
  struct CBio;

  std::shared_ptr<CConnection> Current() const;
  // Sends size bytes past the write buffer; 0 when all were sent, else -1.
  int SendDirect(const void* data, size_t size);
  // Moves up to size bytes through the connection (into readInto, or from writeFrom),
  // waiting at most the stall time-out for each piece; with stopAfterAny it returns after the
  // first piece. Answers the count moved.
  size_t Pump(CConnection& connection, uint8_t* readInto, const uint8_t* writeFrom, size_t size,
              bool stopAfterAny);
  // Sends the records waiting in the connection's outbox, in their order, one thread at a
  // time, with no TLS lock held. A writer waits for its turn and at most waitMs() each time the
  // socket takes nothing; without waitMs (a reader) nothing is waited for: records the thread
  // sending now or the socket does not take stay for the next send. false (m_lastError set)
  // when they could not go.
  bool SendOutbox(CConnection& connection, const std::function<int()>& waitMs);
  // Under the connection's sendLock: sends the outbox until it is empty. 1 when it is, 0 when
  // a reader left the rest to a later send, -1 on failure.
  int SendWaiting(CConnection& connection, const std::function<int()>& waitMs);
  // After a read's TLS call: sends the records it made, if any.
  void SendReadRecords(CConnection& connection);
  // Takes what the connection has decrypted, waiting for the first record (at most the stall
  // time-out), into its read buffer; answers the count, 0 when nothing came.
  size_t Refill(CConnection& connection);
  // Reads a few bytes or none, without waiting; peek leaves them queued. Answers the count,
  // 0 when nothing waits, -1 when the connection is closed or failed.
  int TakeWaiting(CConnection& connection, void* buffer, size_t size, bool peek);
  // The same under the connection's ioLock, which the caller holds.
  int TakeWaitingLocked(CConnection& connection, void* buffer, size_t size, bool peek);
  bool Handshake(CConnection& connection, uint64_t deadlineMs);
  CContext* Context();
  // Runs on the new socket before it connects.
  void OnSocketCreated(int fd);
  static void HandleSecurityError(const char* text);

  const int32_t m_port;
  const std::string m_host;
  const int32_t m_timeoutMs;
  const bool m_secure;
  const bool m_keepAlive;
  const int32_t m_socketBufferSize;
  std::string m_caFile;
  qb::platform::Waitable* m_cancel = nullptr;
  std::atomic<int> m_stallTimeoutMs{kDefaultStallTimeoutMs};
  std::atomic<int> m_lastError{0};

  // Used by writers only, who are serialised.
  std::unique_ptr<uint8_t[]> m_buffer;  // kRecordSize bytes; absent while unbuffered
  size_t m_bufferCount = 0;

  std::unique_ptr<CContext> m_context;
  mutable std::mutex m_connectionLock;
  std::shared_ptr<CConnection> m_connection;  // guarded by m_connectionLock
};

}  // namespace Brellix_CppComm
