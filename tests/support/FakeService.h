// A scripted stand-in for the service's end of the service pipe, for tests of the tray
// program and the file-manager extension. It listens with the real pipe server (by default
// on the service pipe under the test's $QB_ROOT), answers like the service's pipe front end
// and records every message it receives. What it answers is scripted: the welcome, the
// status of each path (with a delay, in reverse order, or not at all), the replies to 13,
// 18, 20, 22, 29 and 45, the refusal (36) of 8, 9, 12, 15 and 16; notices go out on request;
// it can stop, restart and stall.
// Thread-safe: scripting and reading the record may happen while clients talk to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/ipc/CCommListener.h"
#include "common/ipc/CPipeServer.h"

namespace qb::test {

// One item of a bus message as a test writes or reads it; std::monostate stands for an item
// of no kind or a byte block.
using BusItem = std::variant<std::monostate, int32_t, int64_t, std::string>;
using BusItems = std::vector<BusItem>;

struct ReceivedMessage {
  std::string sender;  // item 0
  int32_t type = 0;
  BusItems items;      // the items after item 0
  uint32_t peerUid = UINT32_MAX;
  int32_t peerPid = -1;
};

// How the fake answers a status query (6) for one path.
struct StatusScript {
  int32_t status = 0;
  int32_t flags = 0;
  uint32_t delayMs = 0;
  bool answer = true;
};

class FakeService : public CCommListener {
 public:
  // Listens at pipePath (the service pipe under $QB_ROOT when empty) once started.
  explicit FakeService(std::string pipePath = std::string());
  ~FakeService() override;
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // --- life ---
  // Listening (the socket file in place) within a bounded wait; false otherwise.
  bool Start();
  // The pipe server closes every connection, as at a service stop; nothing is sent first.
  void Stop();
  bool Restart();
  // While stalled nothing is answered (not even hello or keep-alive); messages are still
  // recorded and connections stay open. Stall(false) drops what came meanwhile unanswered.
  void Stall(bool stalled);
  // Ends a stall as a stopped service that is let go on: what came meanwhile is answered now,
  // in the order it came.
  void Resume();
  const std::string& PipePath() const { return m_pipePath; }

  // --- script ---
  // The welcome's items after "Service": install GUID, provisioned, "", install mode, account.
  void SetWelcome(const std::string& guid, int32_t provisioned, int32_t installMode, const std::string& account);
  // Any items, for welcomes that are short or of the wrong kinds.
  void SetWelcomeItems(BusItems items);
  void SetStatus(const std::string& path, StatusScript script);
  // The answer for paths without their own script (status 0, flags 0 at first).
  void SetDefaultStatus(StatusScript script);
  // Holds status answers until count are held, then sends them in the reverse order (once).
  void ReverseStatusAnswers(size_t count);
  // The reply to a request (13, 18, 20, 22, 29, 45; 36 refusing 8, 9, 12, 15 or 16): its
  // items after "Service".
  void SetReply(int32_t requestType, BusItems items);
  // No reply at all to a request type.
  void SetNoReply(int32_t requestType);

  // --- notices, to every client that said hello or to the one named; clients reached ---
  int Notify(int32_t type, const BusItems& items = {}, const std::string& to = std::string());
  int ServiceStopping() { return Notify(5); }
  int UpgradeReady(int32_t flags) { return Notify(28, {flags}); }
  int CloseClient() { return Notify(31); }
  int AskAccountInfo() { return Notify(34); }
  int RestoreFileError(const std::string& path, int32_t code, const std::string& text, int32_t osError) {
    return Notify(36, {path, code, text, osError});
  }
  int ServerMessage(const std::string& text) { return Notify(41, {text}); }
  int ShellNotice(const std::string& path) { return Notify(47, {path}); }

  // --- record ---
  // Every message received, oldest first (the goodbye is consumed by the pipe server: its
  // sender just leaves Clients()).
  std::vector<ReceivedMessage> Received();
  std::vector<ReceivedMessage> Received(int32_t type);
  size_t Count(int32_t type);
  // Waits (bounded) until count messages of type were received.
  bool WaitFor(int32_t type, size_t count = 1, int ms = 10000);
  void ClearRecord();
  // The ids of the clients that said hello and are still connected.
  std::vector<std::string> Clients();
  bool WaitForClients(size_t count, int ms = 10000);

  void OnConnection(const std::string& id) override;
  void OnConnectionLost(const std::string& id) override;
  void OnConnectionClosed(const std::string& id) override;
  void OnMessage(const std::string& id, const qb::platform::PeerCredentials& peer, CRefPtr<CBusMsg> message) override;

 private:
  // Answers one message as the service would.
  void Answer(const std::string& id, const CBusMsg& message);
  struct Pending {
    uint64_t dueMs;
    std::string to;
    CRefPtr<CBusMsg> message;
  };

  std::shared_ptr<CPipeServer> Server();
  void Send(const std::string& to, const CBusMsg& message);
  void SendLater(const std::string& to, CRefPtr<CBusMsg> message, uint32_t delayMs);
  void AnswerStatus(const std::string& to, const CBusMsg& query);
  void Answer(const std::string& to, int32_t replyType, const BusItems& items);
  void SenderLoop();
  void RemoveClient(const std::string& id);

  const std::string m_pipePath;

  std::mutex m_lock;  // guards everything below
  std::condition_variable m_changed;
  std::shared_ptr<CPipeServer> m_server;
  bool m_stalled = false;
  std::vector<std::pair<std::string, CRefPtr<CBusMsg>>> m_stalledMessages;  // what came while stalled
  BusItems m_welcome;
  std::map<std::string, StatusScript> m_status;
  StatusScript m_defaultStatus;
  size_t m_reverseCount = 0;
  std::vector<std::pair<std::string, CRefPtr<CBusMsg>>> m_heldStatus;  // answers held for reversing
  std::map<int32_t, BusItems> m_replies;  // by request type; absent: no reply
  std::vector<ReceivedMessage> m_received;
  std::vector<std::string> m_clients;
  std::vector<Pending> m_pending;
  bool m_quit = false;
  std::thread m_sender;  // sends the delayed answers
};

// A bus message of type with "Service" and items, as the service would send it.
CRefPtr<CBusMsg> MakeServiceMessage(int32_t type, const BusItems& items);

}  // namespace qb::test
