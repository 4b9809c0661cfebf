/*
 * Plays the backup service on a pipe so that tests can script its answers and inspect what clients
 * sent. OnMessage records each message and passes it to Answer, which picks the reply from the
 * scripted values, unless the service is stalled. Answers with a delay wait in m_pending for the
 * sender thread. Test, connection and sender threads share the state under m_lock, which must be
 * free before a send because Send takes it too.
 */
#include "support/FakeService.h"

#include <algorithm>
#include <filesystem>

#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "platform/Thread.h"
#include "support/WaitUntil.h"

namespace qb::test {

namespace {

// The reply type of each request the service answers later than at once.
const std::map<int32_t, int32_t>& ReplyTypes() {
  // Built once and then only read, so connection threads can look types up without a lock.
  static const std::map<int32_t, int32_t> types = {
      {MSG_REQUEST_RESTORE_LIST, MSG_RESTORE_LIST}, {MSG_REQUEST_BACKUP_STATS, MSG_STATS},
      {MSG_REQUEST_RESTORE_STATS, MSG_SHORT_STATS}, {MSG_REQUEST_BACKUP_SETTINGS, MSG_USER_SETTINGS},
      {MSG_DO_THE_UPGRADE, MSG_CLIENT_DO_UPGRADE},  {MSG_REQUEST_FILELIST_COPY, MSG_FILE_LIST_COPY},
      // A request refused: answered with the failure notice, when a test scripts one.
      {MSG_RESTORE_FILE, MSG_RESTORE_FILE_ERROR},   {MSG_RESTORE_PATH, MSG_RESTORE_FILE_ERROR},
      {MSG_BACK_THIS_UP, MSG_RESTORE_FILE_ERROR},   {MSG_DONT_BACK_THIS_UP, MSG_RESTORE_FILE_ERROR},
      {MSG_BACKUP_ASAP, MSG_RESTORE_FILE_ERROR}};
  return types;
}

// What the service answers before a test scripts anything: the failure form of the listing
// and the catalogue copy, empty statistics, the service's default settings.
std::map<int32_t, BusItems> DefaultReplies() {
  // The type matters: a plain 0 becomes an int32_t item, while this one goes out as a 64-bit item.
  const int64_t zero = 0;
  // The five requests that map to MSG_RESTORE_FILE_ERROR have no entry here, so they stay
  // unanswered until a test calls SetReply.
  return {
      {MSG_REQUEST_RESTORE_LIST, {std::string()}},
      {MSG_REQUEST_BACKUP_STATS, {0, 0, 0, 0, 0, zero, zero, zero, std::string(), 0, 0, 0, 0}},
      {MSG_REQUEST_RESTORE_STATS, {0, 0, zero, zero, std::string(), 0, 0}},
      {MSG_REQUEST_BACKUP_SETTINGS,
       {1, 3, 60, 420, 10, 1, 1, 1, 1, 2, 50, 50, 0, 0, int64_t{qb::platform::WallSeconds()}}},
      {MSG_DO_THE_UPGRADE,
       {qb::platform::CurrentProcessId(), qb::platform::ProductDataDir() + "update/QBUpdater"}},
      {MSG_REQUEST_FILELIST_COPY, {std::string()}},
  };
}

// The reverse of MakeServiceMessage. A kind other than these three is recorded as std::monostate.
BusItem ReadItem(const CBusMsgItem& item) {
  switch (item.GetKind()) {
    case kBusItemInt:
      return item.GetInt();
    case kBusItemInt64:
      return item.GetInt64();
    case kBusItemString:
      return *item.GetString();
    default:
      return std::monostate();
  }
}

}  // namespace

CRefPtr<CBusMsg> MakeServiceMessage(int32_t type, const BusItems& items) {
  CRefPtr<CBusMsg> message(new CBusMsg(type));
  // The sender always takes item 0, so the given items start at index 1. OnMessage and
  // AnswerStatus count from 1 for the same reason.
  message->AddString(kServiceSenderId);
  for (const BusItem& item : items) {
    if (const auto* i = std::get_if<int32_t>(&item)) message->AddInt(*i);
    if (const auto* l = std::get_if<int64_t>(&item)) message->AddInt64(*l);
    if (const auto* s = std::get_if<std::string>(&item)) message->AddString(*s);
    // Exactly one of these four tests holds for an item. The last one sends a default-made item in
    // its place.
    if (std::holds_alternative<std::monostate>(item)) message->AddItem(std::make_unique<CBusMsgItem>());
  }
  return message;
}

// Only prepares the default script and the sender thread. No client can connect before Start.
FakeService::FakeService(std::string pipePath)
    : m_pipePath(pipePath.empty() ? GetServicePipePath() : std::move(pipePath)), m_replies(DefaultReplies()) {
  SetWelcome("6f1c2a4e-93b0-4d8e-a7c1-0b5e2f3d4c10", 1, 1, "tester@example.com");
  // Started last, when the members it uses are ready. It runs until the destructor, across Stop
  // and Restart.
  m_sender = std::thread([this] { SenderLoop(); });
}

FakeService::~FakeService() {
  // The server goes first, so no callback is left to use the members. m_quit is then set under the
  // lock, so SenderLoop cannot miss it between its check and its wait.
  Stop();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_quit = true;
  }
  m_changed.notify_all();
  m_sender.join();
}

// --- life ---

bool FakeService::Start() {
  auto server = std::make_shared<CPipeServer>(m_pipePath);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_server) return true;
    // Stored before the server starts, because OnMessage and Send find it through Server as soon
    // as a client talks.
    m_server = server;
  }
  if (server->Start(this) != 1) return false;
  // Waits for the socket file, so a test does not try to connect before it exists.
  return WaitUntil([&] { return std::filesystem::is_socket(m_pipePath); });
}

void FakeService::Stop() {
  std::shared_ptr<CPipeServer> server;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // From here on Send and Notify find no server and drop their messages. Answers still waiting
    // are discarded too, so none turns up after a restart.
    server = std::move(m_server);
    m_pending.clear();
    m_heldStatus.clear();
  }
  // Outside the lock: the connections' threads may be inside OnMessage.
  if (server) server->Stop();
  std::lock_guard<std::mutex> hold(m_lock);
  // Cleared after the server has stopped, since OnConnection could still add a client until then.
  m_clients.clear();
}

bool FakeService::Restart() {
  // Scripts and the record of received messages survive, so a test can compare what clients send
  // before and after.
  Stop();
  return Start();
}

void FakeService::Stall(bool stalled) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stalled = stalled;
  // Messages held so far are thrown away, so Stall(false) goes on without answering them, while
  // Resume answers them.
  m_stalledMessages.clear();
}

void FakeService::Resume() {
  std::vector<std::pair<std::string, CRefPtr<CBusMsg>>> held;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stalled = false;
    held.swap(m_stalledMessages);
  }
  // Answered outside the lock, which Answer takes itself. A message that arrives meanwhile is
  // answered on its own thread and may overtake the held ones.
  for (const auto& [id, message] : held) Answer(id, *message);
}

std::shared_ptr<CPipeServer> FakeService::Server() {
  std::lock_guard<std::mutex> hold(m_lock);
  // The caller's copy keeps the server object alive during a send, even when Stop lets go of it at
  // the same time.
  return m_server;
}

// --- script ---

void FakeService::SetWelcome(const std::string& guid, int32_t provisioned, int32_t installMode,
                             const std::string& account) {
  SetWelcomeItems({guid, provisioned, std::string(), installMode, account});
}

// Takes any list of items, so a test can also send a welcome of another shape. It is used from the
// next hello on, and clients already welcomed hear nothing.
void FakeService::SetWelcomeItems(BusItems items) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_welcome = std::move(items);
}

void FakeService::SetStatus(const std::string& path, StatusScript script) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The path is matched as a whole string, trailing slash included. Other paths get the default
  // status.
  m_status[path] = script;
}

void FakeService::SetDefaultStatus(StatusScript script) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_defaultStatus = script;
}

// Works once, for the next count queries that get an answer. With 3, the queries A, B and C are
// held until C arrives and then answered C, B, A, after which the normal order returns.
void FakeService::ReverseStatusAnswers(size_t count) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_reverseCount = count;
}

void FakeService::SetReply(int32_t requestType, BusItems items) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Has an effect only for request types listed in ReplyTypes. Hello, keepalive and status queries
  // are answered elsewhere.
  m_replies[requestType] = std::move(items);
}

void FakeService::SetNoReply(int32_t requestType) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_replies.erase(requestType);
}

// --- notices ---

int FakeService::Notify(int32_t type, const BusItems& items, const std::string& to) {
  // Sends to one client, or to all connected ones when to is empty. The result adds up what the
  // sends return, and it is 0 while the service is stopped.
  std::shared_ptr<CPipeServer> server = Server();
  if (!server) return 0;
  CRefPtr<CBusMsg> message = MakeServiceMessage(type, items);
  std::vector<std::string> targets = to.empty() ? Clients() : std::vector<std::string>{to};
  int reached = 0;
  for (const std::string& id : targets) reached += server->SendMessage(id, message.get());
  return reached;
}

// --- record ---

std::vector<ReceivedMessage> FakeService::Received() {
  // Returns a copy, since connection threads may add messages while the test reads.
  std::lock_guard<std::mutex> hold(m_lock);
  return m_received;
}

std::vector<ReceivedMessage> FakeService::Received(int32_t type) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<ReceivedMessage> out;
  std::copy_if(m_received.begin(), m_received.end(), std::back_inserter(out),
               [&](const ReceivedMessage& m) { return m.type == type; });
  return out;
}

size_t FakeService::Count(int32_t type) {
  std::lock_guard<std::mutex> hold(m_lock);
  return static_cast<size_t>(std::count_if(m_received.begin(), m_received.end(),
                                           [&](const ReceivedMessage& m) { return m.type == type; }));
}

bool FakeService::WaitFor(int32_t type, size_t count, int ms) {
  // Counts from the start of the record, so a message that came before this call is enough. To
  // wait for a new one, call ClearRecord first or ask for a higher count.
  return WaitUntil([&] { return Count(type) >= count; }, ms);
}

void FakeService::ClearRecord() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_received.clear();
}

std::vector<std::string> FakeService::Clients() {
  std::shared_ptr<CPipeServer> server;
  std::vector<std::string> clients;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    server = m_server;
    clients = m_clients;
  }
  // A goodbye closes a connection without a report; the server no longer holds it then.
  std::erase_if(clients, [&](const std::string& id) { return !server || !server->HasConnection(id); });
  return clients;
}

bool FakeService::WaitForClients(size_t count, int ms) {
  // Satisfied by more clients than asked for.
  return WaitUntil([&] { return Clients().size() >= count; }, ms);
}

// --- the pipe server's callbacks ---

void FakeService::OnConnection(const std::string& id) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_clients.push_back(id);
}

void FakeService::OnConnectionLost(const std::string& id) { RemoveClient(id); }

void FakeService::OnConnectionClosed(const std::string& id) { RemoveClient(id); }

void FakeService::RemoveClient(const std::string& id) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Erasing an id that is no longer listed does nothing, so a second report for the same client
  // does no harm.
  std::erase(m_clients, id);
}

void FakeService::OnMessage(const std::string& id, const qb::platform::PeerCredentials&, CRefPtr<CBusMsg> message) {
  ReceivedMessage record;
  record.sender = id;
  record.type = message->GetType();
  // Skips item 0, the sender, so record.items[0] is the first item of the message proper.
  for (int i = 1; i < message->GetItemCount(); ++i) {
    const CBusMsgItem* item = nullptr;
    message->GetItem(i, item);
    record.items.push_back(ReadItem(*item));
  }
  // When the connection has gone by now, the peer's user and process stay at their initial values
  // and the message is recorded all the same.
  if (std::shared_ptr<CPipeServer> server = Server()) {
    if (CRefPtr<CConnection> connection = server->FindConnection(id)) {
      record.peerUid = connection->GetPeer().uid;
      record.peerPid = connection->GetPeer().pid;
    }
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Recorded before it is answered, so a test that has seen the answer finds the request here.
    // The stall check shares the lock, so a message is either held in time for Resume or answered
    // below.
    m_received.push_back(std::move(record));
    if (m_stalled) {
      m_stalledMessages.emplace_back(id, std::move(message));
      return;
    }
  }
  Answer(id, *message);
}

void FakeService::Answer(const std::string& id, const CBusMsg& message) {
  BusItems welcome;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Copied, so that the lock is free when the answer is sent.
    welcome = m_welcome;
  }
  const int32_t type = message.GetType();
  if (type == MSG_HELLO) {
    Send(id, *MakeServiceMessage(MSG_WELCOME, welcome));
  } else if (type == MSG_KEEPALIVE) {
    Send(id, *MakeServiceMessage(MSG_KEEPALIVE, {}));
  } else if (type == MSG_GET_FILE_STATUS) {
    AnswerStatus(id, message);
  } else if (auto replyType = ReplyTypes().find(type); replyType != ReplyTypes().end()) {
    BusItems items;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto it = m_replies.find(type);
      // SetNoReply removed the entry, or none was ever scripted: the request is recorded but gets
      // no answer. The same goes for types that match no branch here.
      if (it == m_replies.end()) return;
      items = it->second;
    }
    Send(id, *MakeServiceMessage(replyType->second, items));
  }
}

void FakeService::AnswerStatus(const std::string& to, const CBusMsg& query) {
  int32_t cookie = 0;
  std::string path;
  // The client's number is sent back unchanged, which ties the answer to its query even when
  // answers arrive out of order.
  query.GetInt(1, cookie);
  query.GetString(2, path);
  std::vector<std::pair<std::string, CRefPtr<CBusMsg>>> answers;
  uint32_t delayMs;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_status.find(path);
    const StatusScript script = it != m_status.end() ? it->second : m_defaultStatus;
    // A query scripted to stay silent returns before the reversal, so it does not count towards
    // it.
    if (!script.answer) return;
    delayMs = script.delayMs;
    CRefPtr<CBusMsg> reply = MakeServiceMessage(MSG_FILE_STATUS, {cookie, script.status, script.flags});
    if (m_reverseCount == 0) {
      answers.emplace_back(to, std::move(reply));
    } else {
      m_heldStatus.emplace_back(to, std::move(reply));
      // Earlier queries are only stored. The one that completes the count sends them all, and its
      // delay applies to the whole group.
      if (m_heldStatus.size() < m_reverseCount) return;
      m_reverseCount = 0;
      for (auto it = m_heldStatus.rbegin(); it != m_heldStatus.rend(); ++it) answers.push_back(std::move(*it));
      m_heldStatus.clear();
    }
  }
  for (auto& [id, reply] : answers) SendLater(id, std::move(reply), delayMs);
}

void FakeService::Send(const std::string& to, const CBusMsg& message) {
  if (std::shared_ptr<CPipeServer> server = Server()) server->SendMessage(to, &message);
}

void FakeService::SendLater(const std::string& to, CRefPtr<CBusMsg> message, uint32_t delayMs) {
  if (delayMs == 0) {
    // Without a delay the answer goes out on the calling thread, before the next message of that
    // caller is handled.
    Send(to, *message);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The due time is absolute: at 1000 ms a delay of 250 gives 1250. The sender must be woken, as
    // it may be waiting for a later time or for no set time.
    m_pending.push_back(Pending{qb::platform::MonotonicMs() + delayMs, to, std::move(message)});
  }
  m_changed.notify_all();
}

void FakeService::SenderLoop() {
  qb::platform::SetCurrentThreadName("FakeService");
  std::unique_lock<std::mutex> hold(m_lock);
  // Each round sends what is due and otherwise sleeps until the next due time. At 1000 with
  // answers due at 990 and 1200, the first is sent, and the next round waits for what is left
  // until 1200. Answers still pending at the end are not sent.
  while (!m_quit) {
    const uint64_t now = qb::platform::MonotonicMs();
    std::vector<Pending> due;
    uint64_t next = UINT64_MAX;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->dueMs <= now) {
        due.push_back(std::move(*it));
        it = m_pending.erase(it);
      } else {
        next = std::min(next, it->dueMs);
        ++it;
      }
    }
    if (!due.empty()) {
      std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.dueMs < b.dueMs; });
      // Send takes m_lock through Server, so it must be free here. The loop then starts over,
      // because the list or m_quit may have changed meanwhile.
      hold.unlock();
      for (const Pending& p : due) Send(p.to, *p.message);
      hold.lock();
      continue;
    }
    // UINT64_MAX means that nothing is pending, so only a notification ends the wait.
    if (next == UINT64_MAX) {
      m_changed.wait(hold);
    } else {
      // next is later than now, since whatever was due has left the list, so the difference cannot
      // wrap. Waking early is harmless, as the next round works everything out again.
      m_changed.wait_for(hold, std::chrono::milliseconds(next - now));
    }
  }
}

}  // namespace qb::test
