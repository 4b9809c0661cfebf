// A local TLS server on 127.0.0.1 with an ephemeral port that speaks the server protocol
// through its own codec. It records every message (or, in raw mode, every byte) it
// receives, and each test scripts its replies, delays, drops and stalls. All methods are
// thread-safe; every connection is served by its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerCodec.h"
#include "PeerListener.h"
#include "TestCerts.h"

struct ssl_st;

namespace qb::peer {

// One step of a script that the peer runs on a connection.
struct PeerAction {
  enum class Kind { Send, Delay, Close, Stall, KeyUpdate };
  Kind kind = Kind::Send;
  std::string bytes;  // Send
  int ms = 0;         // Delay

  static PeerAction Send(std::string bytes) { return {Kind::Send, std::move(bytes), 0}; }
  static PeerAction Delay(int ms) { return {Kind::Delay, {}, ms}; }
  // Drops the connection at once, without a TLS close.
  static PeerAction Close() { return {Kind::Close, {}, 0}; }
  // Neither reads nor writes on the connection again until the peer stops.
  static PeerAction Stall() { return {Kind::Stall, {}, 0}; }
  // Sends a TLS 1.3 key update that asks the client for one of its own.
  static PeerAction KeyUpdate() { return {Kind::KeyUpdate, {}, 0}; }
};
using PeerScript = std::vector<PeerAction>;
// What to do when a message has arrived (it is already recorded).
using Responder = std::function<PeerScript(const PeerMessage& request)>;

class TestPeer {
 public:
  enum class Mode {
    Messages,  // reads messages whose body layout is known; a type without one ends the connection
    Raw,       // records every byte that arrives
    Sink,      // counts the bytes that arrive and drops them
  };

  explicit TestPeer(CertAndKey serverCert);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Listens on 127.0.0.1 at a free port; false on failure.
  bool Start();
  // Ends every connection and joins every thread.
  void Stop();
  int Port() const { return m_listener.Port(); }

  // Settings: take effect for what arrives next.
  void SetMode(Mode mode);
  void SetBodyReader(int32_t type, BodyReader reader);
  void SetResponder(int32_t type, Responder responder);
  // Runs on every new connection once the handshake is done.
  void SetOnConnect(PeerScript script);
  // Accepts connections but never answers the TLS handshake.
  void SetHandshakeStall(bool on);
  // As a server process that is stopped (SIGSTOP) and let go on: while on, connections stay
  // open but nothing is read, written or handshaken; once off, what came meanwhile is read
  // and answered.
  void SetSilent(bool on);
  // With off, recorded messages keep their fields but not their item and raw bytes (for
  // uploads larger than the record should hold).
  void SetRecordData(bool on);
  // With off, nothing that arrives is recorded at all (a long-running peer that nobody reads
  // back); on by default.
  void SetRecording(bool on);

  // Runs script on the newest connection; false when there is none.
  bool Run(PeerScript script);

  std::vector<PeerMessage> Messages() const;
  // True once at least count messages were recorded, within timeoutMs.
  bool WaitForMessages(size_t count, int timeoutMs) const;
  std::string RawBytes() const;
  // The plaintext size of each TLS read in raw mode: one record each.
  std::vector<size_t> RawReadSizes() const;
  bool WaitForRawBytes(size_t count, int timeoutMs) const;
  int64_t SinkBytes() const { return m_sinkBytes.load(); }
  // Connections whose handshake completed, and all that were accepted.
  int Connections() const { return m_connections.load(); }
  int Accepted() const { return m_accepted.load(); }
  int HandshakeFailures() const { return m_handshakeFailures.load(); }
  // Send actions that went out in full, on every connection; and a wait for count of them.
  int Sends() const;
  bool WaitForSends(int count, int timeoutMs) const;
  // True once count connections have ended, within timeoutMs.
  bool WaitForEndedConnections(int count, int timeoutMs) const;
  // True once count TLS key updates have come from clients, within timeoutMs.
  bool WaitForKeyUpdates(int count, int timeoutMs) const;

 private:
  struct Connection;

  void Accept(qb::platform::FileHandle socket);
  void Serve(Connection& connection);
  // Runs queued scripts; false when the connection is to end.
  bool RunPending(Connection& connection);
  bool RunScript(Connection& connection, const PeerScript& script);
  bool ReadOneMessage(Connection& connection);
  // Takes size plaintext bytes, read ahead or read now; false when the connection ended.
  bool ReadExactly(Connection& connection, char* bytes, size_t size);
  // Writes the answers held back while more input was waiting, as one write; false when the
  // connection ended.
  bool Flush(Connection& connection);
  // Writes bytes holding answers (counted as sends once written); false when the connection
  // ended.
  bool WriteAnswers(Connection& connection, const std::string& bytes, int answers);
  // Waits until the peer stops or ms pass; false when it stopped.
  bool Sleep(int ms);
  // Waits while the peer is silent; false when it stopped.
  bool WaitWhileSilent();
  void Record(PeerMessage message);
  // Counts the key updates that arrive (an OpenSSL message callback).
  static void OnTlsMessage(int writeP, int version, int contentType, const void* buf, size_t len,
                           ssl_st* ssl, void* arg);

  const CertAndKey m_serverCert;
  void* m_context = nullptr;  // SSL_CTX
  PeerListener m_listener;
  std::atomic<bool> m_stopping{false};

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;  // signalled on every record and on stop
  // guarded by m_lock:
  Mode m_mode = Mode::Messages;
  std::map<int32_t, BodyReader> m_bodyReaders;
  std::map<int32_t, Responder> m_responders;
  PeerScript m_onConnect;
  bool m_handshakeStall = false;
  bool m_silent = false;
  bool m_recordData = true;
  bool m_recording = true;
  std::vector<std::unique_ptr<Connection>> m_connectionList;
  std::vector<PeerMessage> m_messages;
  std::string m_raw;
  std::vector<size_t> m_rawReads;
  int m_ended = 0;
  int m_sends = 0;
  int m_keyUpdates = 0;

  std::atomic<int64_t> m_sinkBytes{0};
  std::atomic<int> m_connections{0};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_handshakeFailures{0};
};

}  // namespace qb::peer
