// The storage server of the test peer: entering with a ticket (1004), file status (1015,
// 1033), listings (1017: the listing text, or the listing of its store, deflated in
// 8192-byte blocks before the result), deletions (1019), client properties (1026, recorded),
// server commands (1021) with their acknowledgements (1035), uploads into its store of files
// (1006 StartTransfer, 1008 chunks answered by 1011, 1012 FinishTransfer checking the CRC,
// 1014), restores served from that store (1006 StartTransfer of type 2, 1009 GetChunk
// answered by 1010 with the chunk item, 1012 FinishTransfer), and knobs that script what
// goes wrong with, or what result carries, a coming reply to a request type. Chunk answers
// can be held back and sent later in groups, newest first, as a server that acknowledges
// asynchronously does.
// File status answers from the store for a path that has stored versions and no status set;
// an acknowledged deletion leaves those versions listed there, as a server that keeps deleted
// files does, and flags the path deleted in the store's listings until a new upload of it; a
// deletion of a path the store holds nothing of answers 25 (FileNotFound).
// A ticket that was never added is unknown (12), an expired one answers 11, one marked as
// coming from another address 13; every request checks its ticket.
// Thread-safe; the replies are made on the peer's connection threads.
#pragma once

#include <cstdint>
#include <functional>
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

struct PeerStoredCount {
  size_t versions = 0;
  int64_t size = 0;
};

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

  // Installs the readers and responders on peer; they may outlive this object. The store's
  // files go into a fresh folder under storeParent (PeerFileStore).
  explicit TestStorage(TestPeer& peer, const std::string& storeParent = std::string());

  void AddTicket(const std::string& ticket);
  void ExpireTicket(const std::string& ticket);
  void SetIpMismatch(const std::string& ticket);
  // The result of entering with a good ticket (0 by default).
  void SetEnterResult(int32_t result);
  // With on, file status (1015, 1033) lists of the store's versions only what the formats
  // oblige a server to: the newest version alone, with an empty owner and only the low
  // attribute bits, as a server that keeps no more does. Versions are still served by the
  // number their upload declared. Off by default.
  void SetStrictAnswers(bool on);
  // What file status answers for path: its result (0 by default) and versions (none).
  void SetFileStatus(const std::string& path, int32_t result, std::vector<PeerVersion> versions);
  // File status answers for path from the store again.
  void ClearFileStatus(const std::string& path);
  // The plain listing text (deflated on the wire) and the result after it. Without a text
  // the listing of the store's files under the requested folder goes out.
  void SetListing(const std::string& text, int32_t result);
  void SetDeleteResult(int32_t result);
  // Applies once, to the reply to the (after + 1)-th next request of requestType. A dropped or
  // stalled upload request is still taken into the store first (its answer is lost).
  void SetFault(int32_t requestType, Fault fault, int delayMs = 0, int after = 0);
  // Until every fault and result set for requestType went out with its reply. A request
  // counts (Count) only once its reply is made, so another client's request can still be
  // uncounted when what it stored is seen: a count taken before a fault is no baseline.
  bool WaitFaultsTaken(int32_t requestType, int timeoutMs);
  // Every restore's start of path (as the request names it) is answered by dropping the
  // connection, until this is called again with an empty path.
  void CloseAtEveryDownloadStartOf(const std::string& path);
  // Every file status request of path (as the request names it) is answered by dropping the
  // connection, until this is called again with an empty path.
  void CloseAtEveryFileStatusOf(const std::string& path);
  // The reply to the (after + 1)-th next request of requestType carries result instead of the
  // store's answer, and nothing is stored for it. offset is StartTransfer's start offset, the
  // expected offset of a chunk answer 31, the offset of a FinishTransfer answer 34 (-1: the
  // bytes received so far) or the offset a Chunk (1010) claims for its data (-1: the one
  // asked for).
  void SetReplyResult(int32_t requestType, int32_t result, int64_t offset = -1, int after = 0);
  // Keep the uploaded bytes and rebuilt files, in the store's files (on by default).
  void SetKeepData(bool keep);
  // With count above 0, chunk answers are held back until count of them are waiting, then go
  // out newest first; the ones still held go out, newest first, just before the answer to the
  // next StartTransfer or FinishTransfer. A new entry drops them. 0 (the default) answers each
  // chunk at once.
  void SetHeldChunkAnswers(int count);
  // Stores data as the newest version of path, as a whole upload of it would
  // (PeerFileStore::PutVersion).
  void PutVersion(const std::string& path, const std::string& data, int32_t compression, int64_t version = 0,
                  int64_t lastWriteTime = 0);
  // Restores: the (after + 1)-th next start of one announces crc as its data's hash; the
  // (after + 1)-th next chunk carries extraBytes more bytes than were asked for. A chunk's
  // offset and result are scripted with SetReplyResult.
  void SetDownloadCrc(uint32_t crc, int after = 0);
  // The answer to the next restore's start follows a ServerProgress of its transfer.
  void SetStartProgress(int64_t done, int64_t total);
  void SetOversizeChunk(int64_t extraBytes, int after = 0);
  // Restores started and not yet finished.
  size_t OpenDownloads() const;

  // The stored versions of path, newest first, with their bytes read from the store's files.
  std::vector<PeerStoredVersion> Versions(const std::string& path) const;
  // Every path with a stored version.
  std::vector<std::string> StoredPaths() const;
  // The listing of the store under folder, as a listing request without a set text gets it.
  std::string Listing(const std::string& folder, bool includeDeleted) const;
  // 0 while path is current, else the deleted flags of its acknowledged deletion (1 on disk,
  // 3 by the rules).
  int32_t DeletedFlags(const std::string& path) const;
  // Per path stored anew since the last call: how many versions and the newest one's file
  // size, without their bytes.
  std::map<std::string, PeerStoredCount> StoredChanges();
  // Waits until a version is stored that StoredChanges has not taken yet, at most timeoutMs;
  // whether one is.
  bool WaitStoredChanges(uint32_t timeoutMs);
  // Stored versions whose served form is still being made (PeerServedForms).
  size_t FormsPending() const;
  // Transfers started and not yet completed.
  size_t OpenUploads() const;
  // The answer to the next FinishTransfer follows a ServerProgress of its transfer.
  void SetFinishProgress(int64_t done, int64_t total);
  // The next FinishTransfer of an upload of path that would store it is answered 0, and then
  // the connection is dropped with nothing stored and the transfer forgotten, as a server
  // that ends after its answer and before it commits does.
  void DropAfterFinishOf(const std::string& path);
  // Called with the path of every upload's FinishTransfer before the peer answers it (and
  // stores the version), on the connection's thread and without the peer's lock; null: none.
  void SetBeforeFinish(std::function<void(const std::string& path)> hook);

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
