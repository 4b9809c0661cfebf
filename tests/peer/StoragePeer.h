// The storage server's side of a session, played on a TestPeer through the peer's own codec:
// entering with a ticket, file status (1015, 1033), listings (1017) as a deflated item in
// 8192-byte blocks, deletions (1019), client properties (1026, recorded), server commands
// (1021) with their acknowledgements (1035), and fault knobs for the next reply of a type.
// Tickets: one that was never added is unknown (12), an expired one answers 11, one marked
// for another address 13. Thread-safe; the replies are made on the peer's connection threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PeerCodec.h"
#include "TestPeer.h"

namespace qb::peer {

// One version record as the replies carry it; a hash type 0 sends its 4 bytes.
struct PeerVersion {
  std::string owner;
  int64_t size = 0;
  int64_t version = 0;
  int32_t attributes = 0;
  int32_t dataHashType = 2;
  std::string dataHash;  // 4 bytes with type 0
  int64_t lastWriteTime = 0;
  int32_t sourceHashType = 2;
  std::string sourceHash;
};

// One property of a SetClientProperties message.
struct PeerProperty {
  int32_t tag = -1;                // 0 bool, 1 int32, 2 text, 3 int64, 4 string list
  int64_t number = 0;              // tags 0, 1, 3
  std::string text;                // tag 2
  std::vector<std::string> list;   // tag 4
};
using PeerBag = std::map<std::string, PeerProperty>;

class StoragePeer {
 public:
  // What goes wrong with the next reply to a request type.
  enum class Fault {
    None,
    Close,           // the connection is dropped instead of the reply
    StallMidMessage, // half the reply is sent, then nothing more
    UnknownType,     // a message of a type the protocol does not have is sent instead
    LateReply,       // the reply follows after the fault's delay
  };

  // Installs the storage readers and responders on peer, which must outlive this object.
  explicit StoragePeer(TestPeer& peer);

  // Tickets the broker handed out.
  void AddTicket(const std::string& ticket);
  void ExpireTicket(const std::string& ticket);
  void SetIpMismatch(const std::string& ticket);
  // The result of an EnterStorage with a good ticket (0 by default; 17 sends the busy field).
  void SetEnterResult(int32_t result);
  // The versions that file status reports for path; a path without any has none.
  void SetVersions(const std::string& path, std::vector<PeerVersion> versions);
  // The status result for path (0 by default).
  void SetStatusResult(const std::string& path, int32_t result);
  // The plain listing text (deflated on the wire) and the result after it.
  void SetListing(const std::string& text, int32_t result = 0);
  void SetDeleteResult(int32_t result);
  // Applies once, to the next reply to requestType.
  void SetFault(int32_t requestType, Fault fault, int delayMs = 0);

  // Sends ServerToClient with command on the newest connection; the message id, or 0
  // when there is no connection.
  int32_t SendServerCommand(const std::string& command);
  // The ClientAck that answered message id, waiting up to timeoutMs; false when none came.
  bool WaitForAck(int32_t id, int timeoutMs, PeerMessage& ack) const;

  // Counts of messages of a type that arrived complete.
  size_t Count(int32_t type) const;
  // The properties of every SetClientProperties that arrived, oldest first.
  std::vector<PeerBag> Bags() const;
  bool WaitForBags(size_t count, int timeoutMs) const;

  // The ticket's result at the storage server: 0, 11, 12 or 13.
  int32_t CheckTicket(const std::string& ticket) const;

  // text deflated into zlib's format.
  static std::string Deflate(const std::string& text);

 private:
  PeerScript Reply(int32_t requestType, const std::string& bytes);
  PeerScript OnEnter(const PeerMessage& request);
  PeerScript OnStatus(const PeerMessage& request, int32_t replyType);
  PeerScript OnListing(const PeerMessage& request);
  PeerScript OnDelete(const PeerMessage& request);
  bool ReadBag(PeerReader& reader, PeerMessage& message);

  TestPeer& m_peer;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_bagArrived;
  // guarded by m_lock:
  std::set<std::string> m_tickets;
  std::set<std::string> m_expired;
  std::set<std::string> m_mismatched;
  int32_t m_enterResult = 0;
  std::map<std::string, std::vector<PeerVersion>> m_versions;
  std::map<std::string, int32_t> m_statusResults;
  std::string m_listing;
  int32_t m_listingResult = 0;
  int32_t m_deleteResult = 0;
  struct PendingFault {
    Fault fault = Fault::None;
    int delayMs = 0;
  };
  std::map<int32_t, PendingFault> m_faults;
  std::vector<PeerBag> m_bags;
  int32_t m_nextCommandId = 0x70000000;
};

}  // namespace qb::peer
