// The storage server of the test peer: entering with a ticket (1004), file status (1015,
// 1033), listings (1017: the listing text deflated in 8192-byte blocks before the result),
// deletions (1019), client properties (1026, recorded), server commands (1021) with their
// acknowledgements (1035), uploads into its store of files (1006 StartTransfer, 1008 chunks
// answered by 1011, 1012 FinishTransfer checking the CRC, 1014), and knobs that script what
// goes wrong with, or what result carries, a coming reply to a request type. Chunk answers
// can be held back and sent later in groups, newest first, as a server that acknowledges
// asynchronously does.
// File status answers from the store for a path that has stored versions and no status set.
// A ticket that was never added is unknown (12), an expired one answers 11, one marked as
// coming from another address 13; every request checks its ticket.
// Thread-safe; the replies are made on the peer's connection threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PeerFileStore.h"
#include "PeerMessages.h"
#include "TestPeer.h"

namespace qb::peer {

// One property of a SetClientProperties message.
struct PeerProperty {
  int32_t tag = -1;               // 0 bool, 1 int32, 2 text, 3 int64, 4 string list
  int64_t number = 0;             // tags 0, 1, 3
  std::string text;               // tag 2
  std::vector<std::string> list;  // tag 4
};
using PeerBag = std::map<std::string, PeerProperty>;

class TestStorage {
 public:
  // What goes wrong with the next reply to a request type.
  enum class Fault {
    None,
    Close,            // the connection is dropped instead of the reply
    StallMidMessage,  // half the reply goes out, then nothing more
    UnknownType,      // a message of a type the protocol does not have goes out instead
    LateReply,        // the reply follows after the fault's delay
    Stall,            // no reply, and the connection is neither read nor written again
  };

  // Installs the readers and responders on peer; they may outlive this object.
  explicit TestStorage(TestPeer& peer);

  void AddTicket(const std::string& ticket);
  void ExpireTicket(const std::string& ticket);
  void SetIpMismatch(const std::string& ticket);
  // The result of entering with a good ticket (0 by default).
  void SetEnterResult(int32_t result);
  // What file status answers for path: its result (0 by default) and versions (none).
  void SetFileStatus(const std::string& path, int32_t result, std::vector<PeerVersion> versions);
  // The plain listing text (deflated on the wire) and the result after it.
  void SetListing(const std::string& text, int32_t result);
  void SetDeleteResult(int32_t result);
  // Applies once, to the reply to the (after + 1)-th next request of requestType. A dropped or
  // stalled upload request is still taken into the store first (its answer is lost).
  void SetFault(int32_t requestType, Fault fault, int delayMs = 0, int after = 0);
  // The reply to the (after + 1)-th next request of requestType carries result instead of the
  // store's answer, and nothing is stored for it. offset is StartTransfer's start offset, the
  // expected offset of a chunk answer 31 or the offset of a FinishTransfer answer 34 (-1: the
  // bytes received so far).
  void SetReplyResult(int32_t requestType, int32_t result, int64_t offset = -1, int after = 0);
  // Keep the uploaded bytes and rebuilt files (on by default).
  void SetKeepData(bool keep);
  // With count above 0, chunk answers are held back until count of them are waiting, then go
  // out newest first; the ones still held go out, newest first, just before the answer to the
  // next StartTransfer or FinishTransfer. A new entry drops them. 0 (the default) answers each
  // chunk at once.
  void SetHeldChunkAnswers(int count);

  // The stored versions of path, newest first.
  std::vector<PeerStoredVersion> Versions(const std::string& path) const;
  // Transfers started and not yet completed.
  size_t OpenUploads() const;
  // The answer to the next FinishTransfer follows a ServerProgress of its transfer.
  void SetFinishProgress(int64_t done, int64_t total);

  // Sends ServerToClient with command on the newest connection; its message id, or 0 when
  // there is no connection.
  int32_t SendServerCommand(const std::string& command);
  // Sends bytes (a whole message, or a part of one) on the newest connection.
  bool Send(const std::string& bytes);

  // The ticket's result here: 0, 11, 12 or 13.
  int32_t CheckTicket(const std::string& ticket) const;

  // Reading what arrived (recorded by the peer).
  // The ClientAck that answered message id, waiting up to timeoutMs.
  bool WaitForAck(int32_t id, int timeoutMs, PeerMessage& ack) const;
  // Complete messages of a type.
  size_t Count(int32_t type) const;
  bool WaitForCount(int32_t type, size_t count, int timeoutMs) const;
  // The properties of every SetClientProperties, oldest first.
  std::vector<PeerBag> Bags() const;

 private:
  struct State;
  TestPeer& m_peer;
  std::shared_ptr<State> m_state;  // shared with the responders
  int32_t m_nextCommandId = 0x70000000;
};

}  // namespace qb::peer
