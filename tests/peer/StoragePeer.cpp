/*
 * Answers storage requests on a TestPeer from state that a test sets beforehand. The constructor
 * installs a reader for each message type and a responder for each request that gets a reply. A
 * responder checks the ticket, looks up the scripted result, encodes the reply and passes it
 * through Reply, which may put a fault in its place. ClientAck and SetClientProperties have
 * readers only: the first is found by polling the peer's messages, the second is stored as a bag.
 * m_lock guards the scripted state and is not recursive, so responders call CheckTicket and Reply
 * without holding it.
 */
#include "StoragePeer.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qb::peer {

namespace {

constexpr int32_t kEnterStorage = 1004;
constexpr int32_t kEnterStorageReply = 1005;
constexpr int32_t kGetFileStatus = 1015;
constexpr int32_t kGetFileStatusResponse = 1016;
constexpr int32_t kGetListing = 1017;
constexpr int32_t kGetListingResponse = 1018;
constexpr int32_t kFileHasBeenDeleted = 1019;
constexpr int32_t kFileHasBeenDeletedReply = 1020;
constexpr int32_t kServerToClient = 1021;
constexpr int32_t kSetClientProperties = 1026;
constexpr int32_t kWillBackup = 1033;
constexpr int32_t kWillBackupResponse = 1034;
constexpr int32_t kClientAck = 1035;
constexpr int32_t kListingBlock = 8192;
constexpr int32_t kBusy = 17;
// A type the protocol does not have.
constexpr int32_t kUnknownType = 4242;
constexpr int32_t kMaxProperties = 10000;

// With a type other than 0 the hash bytes are dropped and only the type goes out, even if hash is
// not empty.
void WriteHash(PeerWriter& writer, int32_t type, const std::string& hash) {
  writer.Int32(type);
  if (type == 0) writer.LengthItem(hash);
}

}  // namespace

StoragePeer::StoragePeer(TestPeer& peer) : m_peer(peer) {
  using F = Field;
  // The responders index strings by field position: at(0) is the ticket and, for status requests,
  // at(1) is the path. A change to a field list has to keep those positions.
  m_peer.SetBodyReader(kEnterStorage, Fields({F::String}));
  m_peer.SetBodyReader(kGetFileStatus, Fields({F::String, F::String}));
  m_peer.SetBodyReader(kWillBackup, Fields({F::String, F::String}));
  m_peer.SetBodyReader(kGetListing, Fields({F::String, F::String, F::Int32, F::Byte, F::Byte, F::Int32}));
  m_peer.SetBodyReader(kFileHasBeenDeleted, Fields({F::String, F::String, F::Byte}));
  m_peer.SetBodyReader(kClientAck, Fields({F::Int32, F::String}));
  // A fixed field list cannot describe this body, since each property's tag decides what follows
  // it.
  m_peer.SetBodyReader(kSetClientProperties,
                       [this](PeerReader& reader, PeerMessage& message) { return ReadBag(reader, message); });
  m_peer.SetResponder(kEnterStorage, [this](const PeerMessage& m) { return OnEnter(m); });
  m_peer.SetResponder(kGetFileStatus, [this](const PeerMessage& m) { return OnStatus(m, kGetFileStatusResponse); });
  m_peer.SetResponder(kWillBackup, [this](const PeerMessage& m) { return OnStatus(m, kWillBackupResponse); });
  m_peer.SetResponder(kGetListing, [this](const PeerMessage& m) { return OnListing(m); });
  m_peer.SetResponder(kFileHasBeenDeleted, [this](const PeerMessage& m) { return OnDelete(m); });
}

void StoragePeer::AddTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_tickets.insert(ticket);
}

void StoragePeer::ExpireTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_expired.insert(ticket);
}

void StoragePeer::SetIpMismatch(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_mismatched.insert(ticket);
}

void StoragePeer::SetEnterResult(int32_t result) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_enterResult = result;
}

void StoragePeer::SetVersions(const std::string& path, std::vector<PeerVersion> versions) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_versions[path] = std::move(versions);
}

void StoragePeer::SetStatusResult(const std::string& path, int32_t result) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_statusResults[path] = result;
}

void StoragePeer::SetListing(const std::string& text, int32_t result) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_listing = text;
  m_listingResult = result;
}

void StoragePeer::SetDeleteResult(int32_t result) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_deleteResult = result;
}

void StoragePeer::SetFault(int32_t requestType, Fault fault, int delayMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Replaces a fault still pending for this type, so two calls before the next reply leave only
  // the second.
  m_faults[requestType] = {fault, delayMs};
}

// The order decides when a ticket is in several sets: one both added and expired gives 11, and one
// both expired and mismatched gives 11 too. A ticket can be expired or mismatched without having
// been added.
int32_t StoragePeer::CheckTicket(const std::string& ticket) const {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_expired.count(ticket)) return 11;
  if (m_mismatched.count(ticket)) return 13;
  return m_tickets.count(ticket) ? 0 : 12;
}

int32_t StoragePeer::SendServerCommand(const std::string& command) {
  int32_t id;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The id is used up even when the send fails: if the first command finds no connection, the
    // next one goes out as 0x70000001.
    id = m_nextCommandId++;
  }
  PeerWriter writer;
  writer.Header(kServerToClient, 1, id).String(command);
  return m_peer.Run({PeerAction::Send(writer.Data())}) ? id : 0;
}

// Polls the peer's recorded messages every 2 ms. The deadline is checked after the scan, so a
// timeout of 0 still gets one look. An ack counts only once it is complete.
bool StoragePeer::WaitForAck(int32_t id, int timeoutMs, PeerMessage& ack) const {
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

size_t StoragePeer::Count(int32_t type) const {
  const std::vector<PeerMessage> messages = m_peer.Messages();
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [type](const PeerMessage& m) {
    return m.type == type && m.complete;
  }));
}

std::vector<PeerBag> StoragePeer::Bags() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_bags;
}

bool StoragePeer::WaitForBags(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  // Counts bags since construction, not since the call: after two have arrived, waiting for one
  // more takes a count of 3. Returns at once when enough are already there.
  return m_bagArrived.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_bags.size() >= count; });
}

// Takes the pending fault out of the map before acting on it, so it spoils one reply and the
// following one is normal. With no entry, pending keeps Fault::None and bytes go out whole.
PeerScript StoragePeer::Reply(int32_t requestType, const std::string& bytes) {
  PendingFault pending;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_faults.find(requestType);
    if (it != m_faults.end()) {
      pending = it->second;
      m_faults.erase(it);
    }
  }
  switch (pending.fault) {
    case Fault::None:
      break;
    case Fault::Close:
      return {PeerAction::Close()};
    case Fault::StallMidMessage:
      // A 21-byte reply sends 10 bytes. The max matters for a one-byte reply, where halving would
      // give 0 and nothing would be sent before the stall.
      return {PeerAction::Send(bytes.substr(0, std::max<size_t>(1, bytes.size() / 2))), PeerAction::Stall()};
    case Fault::UnknownType:
      // Goes out under id 0 rather than the request's id; the prepared bytes are dropped.
      return {PeerAction::Send(PeerWriter().Header(kUnknownType, 1, 0).Int32(0).Data())};
    case Fault::LateReply:
      return {PeerAction::Delay(pending.delayMs), PeerAction::Send(bytes)};
  }
  return {PeerAction::Send(bytes)};
}

// The scripted result applies only to a ticket that passed, so 11, 12 or 13 from CheckTicket wins
// over m_enterResult.
PeerScript StoragePeer::OnEnter(const PeerMessage& request) {
  int32_t result = CheckTicket(request.strings.at(0));
  if (result == 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    result = m_enterResult;
  }
  PeerWriter writer;
  writer.Header(kEnterStorageReply, 1, request.id).Int32(result);
  // The body's length depends on the result: 0 is followed by an Int64 and an Int32, 17 by one
  // Int32, and other results by nothing.
  if (result == 0) writer.Int64(0).Int32(0);
  if (result == kBusy) writer.Int32(0);
  return Reply(request.type, writer.Data());
}

PeerScript StoragePeer::OnStatus(const PeerMessage& request, int32_t replyType) {
  const std::string& path = request.strings.at(1);
  int32_t result = CheckTicket(request.strings.at(0));
  std::vector<PeerVersion> versions;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto r = m_statusResults.find(path);
    if (result == 0 && r != m_statusResults.end()) result = r->second;
    auto v = m_versions.find(path);
    // Copied under the lock, so the reply can be encoded without it while a test replaces the
    // versions.
    if (v != m_versions.end()) versions = v->second;
  }
  PeerWriter writer;
  writer.Header(replyType, 2, request.id).Int32(result);
  if (result == 0) {
    // The first byte only repeats whether the count is above 0: no versions write 0, 0, 0, 0 and
    // three write 1, 0, 3, 0. A path that was never set therefore still answers with result 0 and
    // an empty list.
    writer.Byte(versions.empty() ? 0 : 1).Byte(0).Int32(static_cast<int32_t>(versions.size())).Int32(0);
    for (const PeerVersion& v : versions) {
      writer.String(v.owner).Int64(v.size).Int64(v.version).Int32(v.attributes);
      WriteHash(writer, v.dataHashType, v.dataHash);
      writer.Int64(v.lastWriteTime);
      WriteHash(writer, v.sourceHashType, v.sourceHash);
    }
  }
  return Reply(request.type, writer.Data());
}

PeerScript StoragePeer::OnListing(const PeerMessage& request) {
  int32_t result = CheckTicket(request.strings.at(0));
  std::string listing;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (result == 0) result = m_listingResult;
    if (result == 0) listing = m_listing;
  }
  PeerWriter writer;
  // The item comes before the result, so it is written for failures too, where listing has stayed
  // empty. Empty text skips Deflate because zlib turns even no input into a stream of several
  // bytes, and the item would not be empty.
  writer.Header(kGetListingResponse, 1, request.id)
      .BlockItem(listing.empty() ? std::string() : Deflate(listing), kListingBlock)
      .Int32(result);
  return Reply(request.type, writer.Data());
}

// Only answers. The versions set for the path stay in place, so a later status request still
// reports them until the test changes them.
PeerScript StoragePeer::OnDelete(const PeerMessage& request) {
  int32_t result = CheckTicket(request.strings.at(0));
  if (result == 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    result = m_deleteResult;
  }
  PeerWriter writer;
  writer.Header(kFileHasBeenDeletedReply, 1, request.id).Int32(result);
  return Reply(request.type, writer.Data());
}

// Parses into a local bag and stores it only after the last property, so Bags does not show a
// message that broke off midway. The ticket and count are recorded in message before the
// properties are read, and stay there if one of those fails.
bool StoragePeer::ReadBag(PeerReader& reader, PeerMessage& message) {
  std::string ticket;
  int32_t count = 0;
  if (!reader.String(ticket) || !reader.Int32(count) || count < 0 || count > kMaxProperties) return false;
  message.strings.push_back(ticket);
  message.numbers.push_back(count);
  PeerBag bag;
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    PeerProperty property;
    if (!reader.String(name) || !reader.Int32(property.tag)) return false;
    bool ok = false;
    switch (property.tag) {
      case 0: {
        uint8_t value = 0;
        ok = reader.Byte(value);
        property.number = value;
        break;
      }
      case 1: {
        int32_t value = 0;
        ok = reader.Int32(value);
        property.number = value;
        break;
      }
      case 2:
        ok = reader.String(property.text);
        break;
      case 3:
        ok = reader.Int64(property.number);
        break;
      case 4: {
        int32_t n = 0;
        // A count outside 0 to kMaxProperties fails the whole message before any string is read.
        ok = reader.Int32(n) && n >= 0 && n <= kMaxProperties;
        for (int32_t k = 0; ok && k < n; ++k) {
          std::string text;
          ok = reader.String(text);
          property.list.push_back(text);
        }
        break;
      }
      // An unknown tag leaves ok false and ends the read: the size of its value is not known, so
      // the next property could not be found.
      default:
        break;
    }
    if (!ok) return false;
    // A name sent twice keeps its last value, so a bag can hold fewer entries than count.
    bag[name] = std::move(property);
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_bags.push_back(std::move(bag));
  m_bagArrived.notify_all();
  return true;
}

// compressBound gives the worst-case size, so compress2 has room for any input. size goes in as
// the capacity and comes back as the bytes used, which the resize trims to. Returns an empty
// string on failure.
std::string StoragePeer::Deflate(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::string();
  }
  out.resize(size);
  return out;
}

}  // namespace qb::peer
