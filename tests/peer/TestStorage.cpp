#include "TestStorage.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qb::peer {

namespace {

constexpr int32_t kUnknownType = 4242;  // a type the protocol does not have

// Pops the next recorded field of a flattened SetClientProperties record.
template <class T>
bool Next(const std::vector<T>& fields, size_t& at, T& out) {
  if (at >= fields.size()) return false;
  out = fields[at++];
  return true;
}

// Rebuilds the bag from the record: strings are the ticket, then each name and string
// value; numbers the count, then each tag and number value (a list: its count).
bool ParseBag(const PeerMessage& message, PeerBag& bag) {
  size_t s = 1;
  size_t n = 1;
  if (message.numbers.empty()) return false;
  for (int64_t i = 0; i < message.numbers[0]; ++i) {
    std::string name;
    PeerProperty property;
    int64_t tag = -1;
    if (!Next(message.strings, s, name) || !Next(message.numbers, n, tag)) return false;
    property.tag = static_cast<int32_t>(tag);
    bool ok = true;
    if (tag == 0 || tag == 1 || tag == 3) ok = Next(message.numbers, n, property.number);
    if (tag == 2) ok = Next(message.strings, s, property.text);
    if (tag == 4) {
      int64_t count = 0;
      ok = Next(message.numbers, n, count);
      for (int64_t k = 0; ok && k < count; ++k) {
        std::string text;
        ok = Next(message.strings, s, text);
        property.list.push_back(text);
      }
    }
    if (!ok) return false;
    bag[name] = std::move(property);
  }
  return true;
}

}  // namespace

struct TestStorage::State {
  struct PendingFault {
    Fault fault = Fault::None;
    int delayMs = 0;
  };
  struct FileStatus {
    int32_t result = 0;
    std::vector<PeerVersion> versions;
  };

  int32_t CheckTicket(const std::string& ticket) {
    std::lock_guard<std::mutex> hold(lock);
    if (expired.count(ticket)) return 11;
    if (mismatched.count(ticket)) return 13;
    return tickets.count(ticket) ? 0 : 12;
  }

  // The reply as the pending fault of requestType lets it go out.
  PeerScript Reply(int32_t requestType, const std::string& bytes) {
    PendingFault pending;
    {
      std::lock_guard<std::mutex> hold(lock);
      auto it = faults.find(requestType);
      if (it != faults.end()) {
        pending = it->second;
        faults.erase(it);
      }
    }
    switch (pending.fault) {
      case Fault::None:
        break;
      case Fault::Close:
        return {PeerAction::Close()};
      case Fault::StallMidMessage:
        return {PeerAction::Send(bytes.substr(0, std::max<size_t>(1, bytes.size() / 2))), PeerAction::Stall()};
      case Fault::UnknownType:
        return {PeerAction::Send(PeerWriter().Header(kUnknownType, 1, 0).Int32(0).Data())};
      case Fault::LateReply:
        return {PeerAction::Delay(pending.delayMs), PeerAction::Send(bytes)};
    }
    return {PeerAction::Send(bytes)};
  }

  PeerScript OnEnter(const PeerMessage& request) {
    PeerEnterStorageReply reply;
    reply.result = CheckTicket(request.strings.at(0));
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      reply.result = enterResult;
    }
    return Reply(request.type, reply.Encode(request.id));
  }

  PeerScript OnStatus(const PeerMessage& request) {
    PeerFileStatusResponse reply;
    reply.type = request.type == kWillBackup ? kWillBackupResponse : kGetFileStatusResponse;
    reply.result = CheckTicket(request.strings.at(0));
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      auto it = status.find(request.strings.at(1));
      if (it != status.end()) {
        reply.result = it->second.result;
        reply.versions = it->second.versions;
      }
    }
    reply.hasVersions = reply.versions.empty() ? 0 : 1;
    return Reply(request.type, reply.Encode(request.id));
  }

  PeerScript OnListing(const PeerMessage& request) {
    PeerListingResponse reply;
    reply.result = CheckTicket(request.strings.at(0));
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      reply.result = listingResult;
      if (reply.result == 0 && !listing.empty()) reply.listingItem = Deflate(listing);
    }
    return Reply(request.type, reply.Encode(request.id));
  }

  PeerScript OnDelete(const PeerMessage& request) {
    PeerResultReply reply;
    reply.type = kFileHasBeenDeletedReply;
    reply.result = CheckTicket(request.strings.at(0));
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      reply.result = deleteResult;
    }
    return Reply(request.type, reply.Encode(request.id));
  }

  std::mutex lock;  // guards the fields below
  std::set<std::string> tickets;
  std::set<std::string> expired;
  std::set<std::string> mismatched;
  int32_t enterResult = 0;
  std::map<std::string, FileStatus> status;
  std::string listing;
  int32_t listingResult = 0;
  int32_t deleteResult = 0;
  std::map<int32_t, PendingFault> faults;
};

TestStorage::TestStorage(TestPeer& peer) : m_peer(peer), m_state(std::make_shared<State>()) {
  InstallRequestReaders(peer);
  std::shared_ptr<State> state = m_state;
  peer.SetResponder(kEnterStorage, [state](const PeerMessage& m) { return state->OnEnter(m); });
  peer.SetResponder(kGetFileStatus, [state](const PeerMessage& m) { return state->OnStatus(m); });
  peer.SetResponder(kWillBackup, [state](const PeerMessage& m) { return state->OnStatus(m); });
  peer.SetResponder(kGetListing, [state](const PeerMessage& m) { return state->OnListing(m); });
  peer.SetResponder(kFileHasBeenDeleted, [state](const PeerMessage& m) { return state->OnDelete(m); });
}

void TestStorage::AddTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->tickets.insert(ticket);
}

void TestStorage::ExpireTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->expired.insert(ticket);
}

void TestStorage::SetIpMismatch(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->mismatched.insert(ticket);
}

void TestStorage::SetEnterResult(int32_t result) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->enterResult = result;
}

void TestStorage::SetFileStatus(const std::string& path, int32_t result, std::vector<PeerVersion> versions) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->status[path] = {result, std::move(versions)};
}

void TestStorage::SetListing(const std::string& text, int32_t result) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->listing = text;
  m_state->listingResult = result;
}

void TestStorage::SetDeleteResult(int32_t result) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->deleteResult = result;
}

void TestStorage::SetFault(int32_t requestType, Fault fault, int delayMs) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->faults[requestType] = {fault, delayMs};
}

int32_t TestStorage::CheckTicket(const std::string& ticket) const { return m_state->CheckTicket(ticket); }

int32_t TestStorage::SendServerCommand(const std::string& command) {
  const int32_t id = m_nextCommandId++;
  PeerServerToClient message;
  message.command = command;
  return Send(message.Encode(id)) ? id : 0;
}

bool TestStorage::Send(const std::string& bytes) { return m_peer.Run({PeerAction::Send(bytes)}); }

bool TestStorage::WaitForAck(int32_t id, int timeoutMs, PeerMessage& ack) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (const PeerMessage& message : m_peer.Messages()) {
      if (message.type == kClientAck && message.id == id && message.complete) {
        ack = message;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

size_t TestStorage::Count(int32_t type) const {
  const std::vector<PeerMessage> messages = m_peer.Messages();
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [type](const PeerMessage& m) {
    return m.type == type && m.complete;
  }));
}

bool TestStorage::WaitForCount(int32_t type, size_t count, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Count(type) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<PeerBag> TestStorage::Bags() const {
  std::vector<PeerBag> bags;
  for (const PeerMessage& message : m_peer.Messages()) {
    PeerBag bag;
    if (message.type == kSetClientProperties && message.complete && ParseBag(message, bag)) bags.push_back(bag);
  }
  return bags;
}

}  // namespace qb::peer
