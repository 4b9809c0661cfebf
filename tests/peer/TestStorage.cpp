/*
 * Answers the storage requests that reach a TestPeer. The constructor gives the peer a responder
 * for each request type it serves; it passes the decoded message to a State method, which
 * typically checks the ticket, reads or changes the PeerFileStore and returns the script to send.
 * Take picks the scripted change due for that request and Deliver applies its fault to the encoded
 * reply. The peer's threads and the test's calls share State under its lock; CheckTicket,
 * CheckPath and Take lock it themselves, so methods call them without holding it. The waits and
 * counts at the end read the peer's messages.
 */
#include "TestStorage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace qb::peer {

namespace {

constexpr int32_t kUnknownType = 4242;  // a type the protocol does not have
constexpr int32_t kRestoreType = 2;
constexpr int32_t kTransferStillStarting = 48;
constexpr int32_t kBadPath = 8;
constexpr int32_t kFileNotFound = 25;
// The attribute bits a server keeps of a file's attributes when it keeps no more.
constexpr int32_t kLowAttributeBits = 0xFFFF;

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
  // Both indexes start past the first entry, the ticket and the count. With strings {ticket, a, x}
  // and numbers {1, 2}, the loop reads the name a, then tag 2, then the text x.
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
    // Tags 0, 1 and 3 take a number, 2 a string and 4 a count followed by that many strings.
    // Another tag takes nothing, so the bag keeps it with its tag alone.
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
  explicit State(const std::string& storeParent) : store(storeParent) {}

  // What a coming reply to a request type does differently.
  struct Scripted {
    // How many further requests of the type pass before this applies; 0 means the next one that no
    // earlier script takes.
    int after = 0;
    Fault fault = Fault::None;
    int delayMs = 0;
    bool hasResult = false;
    int32_t result = 0;
    // A negative offset leaves the one the method works out itself.
    int64_t offset = -1;
    bool progress = false;  // a ServerProgress goes first
    int64_t done = 0;
    int64_t total = 0;
    bool hasCrc = false;  // a restore's start announces crc as the data's hash
    uint32_t crc = 0;
    int64_t extraBytes = 0;  // a chunk carries this many bytes more than it should
  };
  struct FileStatus {
    int32_t result = 0;
    std::vector<PeerVersion> versions;
  };

  int32_t CheckTicket(const std::string& ticket) {
    // The order decides: an expired or mismatched ticket is refused as such whether or not it was
    // ever added, and 12 is left for unknown ones.
    std::lock_guard<std::mutex> hold(lock);
    if (expired.count(ticket)) return 11;
    if (mismatched.count(ticket)) return 13;
    return tickets.count(ticket) ? 0 : 12;
  }

  void AddScript(int32_t requestType, const Scripted& script) {
    std::lock_guard<std::mutex> hold(lock);
    scripts[requestType].push_back(script);
  }

  // Done when every script for the type is gone, results and progress included, not faults alone.
  // A script is taken while its reply is being built, so the reply may not have reached the client
  // yet.
  bool WaitScriptsTaken(int32_t requestType, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock);
    return scriptTaken.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [&] { return scripts[requestType].empty(); });
  }

  // The script due for this request of requestType; the later ones come one request nearer.
  Scripted Take(int32_t requestType) {
    std::lock_guard<std::mutex> hold(lock);
    Scripted due;
    bool found = false;
    std::vector<Scripted>& list = scripts[requestType];
    for (auto it = list.begin(); it != list.end();) {
      // One script at most goes to a request, the first in the list whose count is 0. A second one
      // that is also due stays at 0 and goes to the next request.
      if (!found && it->after == 0) {
        due = *it;
        found = true;
        it = list.erase(it);
        scriptTaken.notify_all();
        continue;
      }
      // With scripts of after 0 and after 2, the first request takes the former and lowers the
      // latter to 1, the second request lowers it to 0 and gets no script, and the third takes it.
      if (it->after > 0) --it->after;
      ++it;
    }
    return due;
  }

  // The reply as the script lets it go out.
  static PeerScript Deliver(const Scripted& script, const std::string& bytes) {
    switch (script.fault) {
      case Fault::None:
        break;
      case Fault::Close:
        return {PeerAction::Close()};
      case Fault::StallMidMessage:
        // Half of the reply goes out, at least one byte, and then the connection hangs: a reply of
        // 41 bytes is cut after 20.
        return {PeerAction::Send(bytes.substr(0, std::max<size_t>(1, bytes.size() / 2))), PeerAction::Stall()};
      case Fault::UnknownType:
        return {PeerAction::Send(PeerWriter().Header(kUnknownType, 1, 0).Int32(0).Data())};
      case Fault::LateReply:
        // The delay holds up the connection's thread, so requests behind this one on the same
        // connection wait as well.
        return {PeerAction::Delay(script.delayMs), PeerAction::Send(bytes)};
      case Fault::Stall:
        return {PeerAction::Stall()};
    }
    return {PeerAction::Send(bytes)};
  }

  // For requests whose result comes from a setting of its own. Of the script just the fault and
  // its delay count here; a scripted result or progress has no effect.
  PeerScript Reply(int32_t requestType, const std::string& bytes) { return Deliver(Take(requestType), bytes); }

  PeerScript OnEnter(const PeerMessage& request) {
    PeerEnterStorageReply reply;
    reply.result = CheckTicket(request.strings.at(0));
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      reply.result = enterResult;
      // Answers held from an earlier connection must not go out on the one that enters now.
      heldAnswers.clear();
    }
    return Reply(request.type, reply.Encode(request.id));
  }

  // The ticket's result, or BadPath (8) for a request whose path (the string after the ticket)
  // holds a byte the client writes escaped.
  int32_t CheckPath(const PeerMessage& request) {
    const int32_t result = CheckTicket(request.strings.at(0));
    return result == 0 && !IsPeerWirePath(request.strings.at(1)) ? kBadPath : result;
  }

  // The stored versions of path as file status lists them; with strict answers, only what a
  // server must list: the newest version, no owner, the low attribute bits.
  std::vector<PeerVersion> StoredStatus(const std::string& path) {
    // Called under lock. The store lists the newest version first, so strict stops after one
    // entry.
    std::vector<PeerVersion> out;
    for (const PeerStoredVersion& stored : store.Versions(path)) {
      if (strict && !out.empty()) break;
      PeerVersion v;
      v.owner = strict ? std::string() : stored.owner;
      v.size = stored.size;
      v.version = stored.version;
      v.attributes = strict ? stored.attributes & kLowAttributeBits : stored.attributes;
      v.dataHashType = 0;
      v.dataHash = LittleEndian(stored.crc);
      v.lastWriteTime = stored.lastWriteTime;
      v.sourceHashType = stored.sourceHashType;
      // Source hash type 0 is the one sent as four CRC bytes; for another type the type goes out
      // and the hash stays unset.
      if (stored.sourceHashType == 0) v.sourceHash = LittleEndian(stored.sourceCrc);
      out.push_back(v);
    }
    return out;
  }

  PeerScript OnStatus(const PeerMessage& request) {
    {
      std::lock_guard<std::mutex> hold(lock);
      // Comes before the ticket check and before Take, so a drop uses up no script. A kWillBackup
      // request for the same path is answered as usual.
      if (!closedStatus.empty() && request.type == kGetFileStatus && request.strings.at(1) == closedStatus) {
        return {PeerAction::Close()};
      }
    }
    PeerFileStatusResponse reply;
    reply.type = request.type == kWillBackup ? kWillBackupResponse : kGetFileStatusResponse;
    reply.result = CheckPath(request);
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      // A set answer replaces the store's whole, even when its version list is empty.
      auto it = status.find(request.strings.at(1));
      if (it != status.end()) {
        reply.result = it->second.result;
        reply.versions = it->second.versions;
      } else {
        reply.versions = StoredStatus(request.strings.at(1));
      }
    }
    reply.hasVersions = reply.versions.empty() ? 0 : 1;
    return Reply(request.type, reply.Encode(request.id));
  }

  PeerScript OnListing(const PeerMessage& request) {
    PeerListingResponse reply;
    reply.result = CheckPath(request);
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      reply.result = listingResult;
      // numbers: kind, flag, include-deleted, value.
      const bool includeDeleted = request.numbers.at(2) != 0;
      if (reply.result == 0) {
        reply.listingItem = Deflate(listing.empty() ? store.Listing(request.strings.at(1), includeDeleted) : listing);
      }
    }
    return Reply(request.type, reply.Encode(request.id));
  }

  PeerScript OnDelete(const PeerMessage& request) {
    PeerResultReply reply;
    reply.type = kFileHasBeenDeletedReply;
    reply.result = CheckPath(request);
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      // The store is marked last, when no check has left an error, so a result forced by the test
      // also leaves the file undeleted.
      reply.result = deleteResult;
      // A path it holds nothing of is unknown here, as on a real server.
      if (reply.result == 0 && store.Versions(request.strings.at(1)).empty()) reply.result = kFileNotFound;
      if (reply.result == 0) store.MarkDeleted(request.strings.at(1), request.numbers.at(0) != 0);
    }
    return Reply(request.type, reply.Encode(request.id));
  }

  // The held chunk answers, newest first, now sent; called under lock.
  std::string ReleaseHeldAnswers() {
    std::string bytes;
    // Held A, B and C go out as C, B, A in one string, which lets a test see answers arrive out of
    // order.
    for (auto it = heldAnswers.rbegin(); it != heldAnswers.rend(); ++it) bytes += *it;
    heldAnswers.clear();
    return bytes;
  }

  PeerScript OnStartTransfer(const PeerMessage& request) {
    // Uploads and restores start with the same request type, so scripts for it are used up by
    // either kind.
    const Scripted script = Take(request.type);
    if (request.numbers.at(0) == kRestoreType) return OnStartDownload(request, script);
    std::string held;
    {
      std::lock_guard<std::mutex> hold(lock);
      // Answers to chunks of an unfilled group would otherwise stay held; here they travel in
      // front of the start's reply.
      held = ReleaseHeldAnswers();
    }
    PeerStartTransferResponse reply;
    reply.result = CheckPath(request);
    // A scripted error refuses the start and no upload is made. A scripted 0 goes on, so that its
    // offset can replace the start offset below.
    if (reply.result == 0 && script.hasResult && script.result != 0) reply.result = script.result;
    if (reply.result == 0) {
      std::lock_guard<std::mutex> hold(lock);
      const std::vector<int64_t>& n = request.numbers;
      // An id the store knows resumes that upload: its description stays as the first start gave
      // it, and the reply names the bytes already received as the start offset.
      PeerUpload* upload = store.FindUpload(request.strings.at(3));
      if (!upload) {
        upload = &store.NewUpload(request.strings.at(1), static_cast<int32_t>(n.at(0)));
        PeerStoredVersion& d = upload->description;
        d.owner = request.strings.at(4);
        d.size = n.at(2);
        d.attributes = static_cast<int32_t>(n.at(3));
        d.lastWriteTime = n.at(4);
        d.version = n.at(5);
        d.compression = static_cast<int32_t>(n.at(7));
        d.isFull = n.at(9) != 0;
        d.sourceHashType = static_cast<int32_t>(n.at(13));
        d.sourceCrc = FromLittleEndian(request.strings.at(6));
        upload->bytesToSend = n.at(8);
      }
      reply.transferId = upload->id;
      reply.cookie = upload->cookie;
      reply.dataSize = upload->bytesToSend;
      reply.startOffset = script.hasResult && script.offset >= 0 ? script.offset : upload->received;
    }
    return Deliver(script, held + reply.Encode(request.id));
  }

  // A restore: the stored version (numbers: type, offset, ..., version at 5) is served from
  // the store; a start with the id of an earlier one goes on with it.
  PeerScript OnStartDownload(const PeerMessage& request, const Scripted& script) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!closedStart.empty() && request.strings.at(1) == closedStart) return {PeerAction::Close()};
    }
    PeerStartTransferResponse reply;
    reply.result = CheckPath(request);
    if (reply.result == 0 && script.hasResult) reply.result = script.result;
    // With result 48 the download is still created and described, so a later start that carries
    // its id goes on with the same one.
    if (reply.result == 0 || reply.result == kTransferStillStarting) {
      std::lock_guard<std::mutex> hold(lock);
      PeerDownload* download = store.FindDownload(request.strings.at(3));
      if (!download) {
        const int32_t result = store.NewDownload(request.strings.at(1), request.numbers.at(5), download);
        if (result != 0) reply.result = result;
      }
      if (download) {
        reply.transferId = download->id;
        reply.dataSize = download->size;
        reply.compression = download->compression;
        reply.hashType = 0;
        reply.dataHash = LittleEndian(script.hasCrc ? script.crc : download->crc);
        // The hash the version is listed by, so that the signature the restore caches
        // describes the listed version.
        reply.sourceHash = LittleEndian(download->listedCrc);
        reply.latest = download->latest ? 1 : 0;
        if (script.progress) {
          PeerServerProgress progress;
          progress.transferId = download->id;
          progress.done = script.done;
          progress.total = script.total;
          progress.jobType = kRestoreType;
          progress.jobPath = download->path;
          // Progress and reply go out as one string, so a fault applies to both together. The
          // progress message is encoded with id 0, not the request's.
          return Deliver(script, progress.Encode(0) + reply.Encode(request.id));
        }
      }
    }
    return Deliver(script, reply.Encode(request.id));
  }

  // GetChunk (numbers: chunk size, offset) answered with the bytes there.
  PeerScript OnGetChunk(const PeerMessage& request) {
    const Scripted script = Take(request.type);
    PeerChunk reply;
    reply.transferId = request.strings.at(1);
    reply.result = CheckTicket(request.strings.at(0));
    std::lock_guard<std::mutex> hold(lock);
    const PeerDownload* download = store.FindDownload(reply.transferId);
    if (reply.result == 0 && !download) reply.result = 18;
    if (reply.result == 0 && script.hasResult) reply.result = script.result;
    const int64_t size = request.numbers.at(0);
    const int64_t offset = request.numbers.at(1);
    // An offset equal to the size is still accepted: for 100 bytes, 100 passes and 101 gets 31.
    // download is not null here, as a missing one has already set 18.
    if (reply.result == 0 && (offset < 0 || size < 0 || offset > download->size)) {
      reply.result = 31;
    } else if (reply.result == 0) {
      // A scripted offset changes what the reply claims; the data is still read at the requested
      // offset.
      reply.offset = script.hasResult && script.offset >= 0 ? script.offset : offset;
      reply.data = PeerFileStore::ReadDownload(*download, offset, size) +
                   std::string(static_cast<size_t>(script.extraBytes), 'x');
    }
    return Deliver(script, reply.Encode(request.id));
  }

  PeerScript OnChunk(const PeerMessage& request) {
    const Scripted script = Take(request.type);
    PeerTransferChunkResponse reply;
    reply.transferId = request.strings.at(1);
    reply.echoedStamp = request.numbers.at(1);
    reply.result = CheckTicket(request.strings.at(0));
    std::lock_guard<std::mutex> hold(lock);
    PeerUpload* upload = store.FindUpload(reply.transferId);
    if (reply.result == 0 && !upload) reply.result = 18;
    // A scripted result takes the place of storing, so the chunk is not received even when that
    // result is 0.
    if (reply.result == 0 && script.hasResult) {
      reply.result = script.result;
      reply.expectedOffset = script.offset >= 0 ? script.offset : upload->received;
    } else if (reply.result == 0 && request.numbers.at(0) != upload->received) {
      // Chunks must follow on without a gap or overlap: with 8192 bytes received, a chunk at 4096
      // gets 31 and 8192 as the offset to go on from.
      reply.result = 31;
      reply.expectedOffset = upload->received;
    } else if (reply.result == 0) {
      store.Receive(*upload, request.item);
    }
    // With a group of 3 the first two chunks return an empty script, which sends nothing, and the
    // third sends all three answers. A chunk with a fault is answered on its own at once.
    if (heldGroup > 0 && script.fault == Fault::None) {
      heldAnswers.push_back(reply.Encode(request.id));
      if (heldAnswers.size() < static_cast<size_t>(heldGroup)) return {};
      return {PeerAction::Send(ReleaseHeldAnswers())};
    }
    return Deliver(script, reply.Encode(request.id));
  }

  PeerScript OnFinish(const PeerMessage& request) {
    std::function<void(const std::string&)> hook;
    std::string uploadPath;
    {
      std::lock_guard<std::mutex> hold(lock);
      // Copied and later called without the lock, so that the hook can use TestStorage's own
      // methods, which take it.
      hook = beforeFinish;
      if (const PeerUpload* upload = store.FindUpload(request.strings.at(1))) uploadPath = upload->path;
    }
    if (hook && !uploadPath.empty()) hook(uploadPath);
    // Taken after the hook has run, so a script the hook adds can still apply to this finish.
    const Scripted script = Take(request.type);
    PeerFinishTransferResponse reply;
    reply.result = CheckTicket(request.strings.at(0));
    std::lock_guard<std::mutex> hold(lock);
    // A restore's finish. The download goes away on success or when the request's first number is
    // nonzero (19); after another result it stays, and a start with its id can go on with it.
    if (store.FindDownload(request.strings.at(1))) {
      if (reply.result == 0 && script.hasResult) reply.result = script.result;
      if (reply.result == 0 && request.numbers.at(0) != 0) reply.result = 19;
      if (reply.result == 0 || reply.result == 19) store.RemoveDownload(request.strings.at(1));
      return Deliver(script, reply.Encode(request.id));
    }
    PeerUpload* upload = store.FindUpload(request.strings.at(1));
    // A group that the last chunks did not fill is sent now, ahead of the finish reply: with a
    // group of 4 and 6 chunks, the last 2 are waiting here.
    std::string before = ReleaseHeldAnswers();
    if (script.progress && upload) {
      PeerServerProgress progress;
      progress.transferId = upload->id;
      progress.done = script.done;
      progress.total = script.total;
      progress.jobType = upload->type;
      progress.jobPath = upload->path;
      before += progress.Encode(0);
    }
    if (reply.result == 0 && !upload) reply.result = 18;
    // A scripted result ends the matter before anything is stored or removed, so the upload can be
    // resumed. upload is not null, as the line above set 18 otherwise.
    if (reply.result == 0 && script.hasResult) {
      reply.result = script.result;
      reply.offset = script.offset >= 0 ? script.offset : upload->received;
    } else if (reply.result == 0 && request.numbers.at(0) != 0) {
      reply.result = 19;
      store.RemoveUpload(upload->id);
    } else if (reply.result == 0 && !upload->finished) {
      // A finish repeated after success skips this and gets 0 without storing a second version.
      // Too few bytes give 34 with the offset to go on from: 4096 of 10000 received gives 4096.
      if (upload->received < upload->bytesToSend) {
        reply.result = 34;
        reply.offset = upload->received;
      } else if (upload->received != upload->bytesToSend || request.item.size() != 4 ||
                 FromLittleEndian(request.item) != upload->runningCrc) {
        // Too many bytes, an item that is not four bytes long, or a CRC in it that differs from
        // runningCrc.
        reply.result = 35;
      } else if (!dropAfterFinish.empty() && upload->path == dropAfterFinish) {
        // Applies once. The client is told of success and then loses the connection, while the
        // upload is removed and no version is stored; the script's fault is not used on this path.
        dropAfterFinish.clear();
        store.RemoveUpload(upload->id);
        return {PeerAction::Send(before + reply.Encode(request.id)), PeerAction::Close()};
      } else {
        // The upload stays in the store, marked finished, until OnComplete removes it, so a client
        // that missed the reply can finish again.
        upload->finished = true;
        store.AddVersion(*upload);
        stored.notify_all();
      }
    }
    return Deliver(script, before + reply.Encode(request.id));
  }

  PeerScript OnComplete(const PeerMessage& request) {
    Take(request.type);
    std::lock_guard<std::mutex> hold(lock);
    // An unfinished upload is kept, so that it can be resumed.
    if (PeerUpload* upload = store.FindUpload(request.strings.at(1)); upload && upload->finished) {
      store.RemoveUpload(upload->id);
    }
    return {};
  }

  static std::string LittleEndian(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return out;
  }
  static uint32_t FromLittleEndian(const std::string& bytes) {
    uint32_t value = 0;
    // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits. Fewer than four bytes fill the low end, and those past the fourth are ignored.
    for (size_t i = 0; i < bytes.size() && i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    return value;
  }

  std::mutex lock;  // guards the fields below
  std::condition_variable stored;  // a version was stored
  std::set<std::string> tickets;
  std::set<std::string> expired;
  std::set<std::string> mismatched;
  int32_t enterResult = 0;
  bool strict = false;
  std::map<std::string, FileStatus> status;
  std::string listing;
  int32_t listingResult = 0;
  int32_t deleteResult = 0;
  std::map<int32_t, std::vector<Scripted>> scripts;
  std::condition_variable scriptTaken;  // notified when a reply takes its script
  PeerFileStore store;
  int heldGroup = 0;
  std::string closedStart;  // a restore's start of this path drops the connection
  std::string closedStatus;  // a file status request of this path drops the connection
  std::string dropAfterFinish;  // the next finish of this path is answered, then the connection dropped
  std::function<void(const std::string&)> beforeFinish;
  std::vector<std::string> heldAnswers;  // chunk answers not sent yet, oldest first
};

TestStorage::TestStorage(TestPeer& peer, const std::string& storeParent)
    : m_peer(peer), m_state(std::make_shared<State>(storeParent)) {
  // Without a body reader the peer ends the connection at a request, so this and the responders
  // must be in place before a client connects.
  InstallRequestReaders(peer);
  // The responders stay in the peer and may run after this object is gone, so each shares
  // ownership of the state instead of pointing to this.
  std::shared_ptr<State> state = m_state;
  peer.SetResponder(kEnterStorage, [state](const PeerMessage& m) { return state->OnEnter(m); });
  peer.SetResponder(kGetFileStatus, [state](const PeerMessage& m) { return state->OnStatus(m); });
  peer.SetResponder(kWillBackup, [state](const PeerMessage& m) { return state->OnStatus(m); });
  peer.SetResponder(kGetListing, [state](const PeerMessage& m) { return state->OnListing(m); });
  peer.SetResponder(kFileHasBeenDeleted, [state](const PeerMessage& m) { return state->OnDelete(m); });
  peer.SetResponder(kStartTransfer, [state](const PeerMessage& m) { return state->OnStartTransfer(m); });
  peer.SetResponder(kTransferChunk, [state](const PeerMessage& m) { return state->OnChunk(m); });
  peer.SetResponder(kGetChunk, [state](const PeerMessage& m) { return state->OnGetChunk(m); });
  peer.SetResponder(kFinishTransfer, [state](const PeerMessage& m) { return state->OnFinish(m); });
  peer.SetResponder(kTransferComplete, [state](const PeerMessage& m) { return state->OnComplete(m); });
}

void TestStorage::AddTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->tickets.insert(ticket);
}

void TestStorage::ExpireTicket(const std::string& ticket) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  // Expiry is not undone by AddTicket, as CheckTicket looks at the expired set first.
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

void TestStorage::SetStrictAnswers(bool on) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->strict = on;
}

void TestStorage::SetFileStatus(const std::string& path, int32_t result, std::vector<PeerVersion> versions) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->status[path] = {result, std::move(versions)};
}

void TestStorage::ClearFileStatus(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->status.erase(path);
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

void TestStorage::SetFault(int32_t requestType, Fault fault, int delayMs, int after) {
  State::Scripted script;
  script.after = after;
  script.fault = fault;
  script.delayMs = delayMs;
  m_state->AddScript(requestType, script);
}

bool TestStorage::WaitFaultsTaken(int32_t requestType, int timeoutMs) {
  return m_state->WaitScriptsTaken(requestType, timeoutMs);
}

// Stays in force for later starts too, unlike a fault, which one request uses up.
void TestStorage::CloseAtEveryDownloadStartOf(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->closedStart = path;
}

void TestStorage::CloseAtEveryFileStatusOf(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->closedStatus = path;
}

void TestStorage::SetReplyResult(int32_t requestType, int32_t result, int64_t offset, int after) {
  State::Scripted script;
  script.after = after;
  script.hasResult = true;
  script.result = result;
  script.offset = offset;
  m_state->AddScript(requestType, script);
}

void TestStorage::SetHeldChunkAnswers(int count) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->heldGroup = count;
}

void TestStorage::SetKeepData(bool keep) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->store.SetKeepData(keep);
}

// The bytes are read into the copies, so the caller gets values that need no lock.
std::vector<PeerStoredVersion> TestStorage::Versions(const std::string& path) const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->store.MakeDataFiles(path);
  std::vector<PeerStoredVersion> versions = m_state->store.Versions(path);
  for (PeerStoredVersion& version : versions) PeerFileStore::ReadBytes(version);
  return versions;
}

std::map<std::string, PeerStoredCount> TestStorage::StoredChanges() {
  std::lock_guard<std::mutex> hold(m_state->lock);
  std::map<std::string, PeerStoredCount> counts;
  for (const std::string& path : m_state->store.TakeStoredPaths()) {
    const std::vector<PeerStoredVersion>& versions = m_state->store.Versions(path);
    counts[path] = {versions.size(), versions.front().size};
  }
  return counts;
}

bool TestStorage::WaitStoredChanges(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(m_state->lock);
  return m_state->stored.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_state->store.HasStoredPaths(); });
}

size_t TestStorage::FormsPending() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->store.FormsPending();
}

std::string TestStorage::Listing(const std::string& folder, bool includeDeleted) const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->store.Listing(folder, includeDeleted);
}

int32_t TestStorage::DeletedFlags(const std::string& path) const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->store.DeletedFlags(path);
}

std::vector<std::string> TestStorage::StoredPaths() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->store.Paths();
}

size_t TestStorage::OpenUploads() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->store.UploadCount();
}

// One reply takes one script, so a fault set for kFinishTransfer alongside this goes to another
// finish, not to the one with the progress.
void TestStorage::SetFinishProgress(int64_t done, int64_t total) {
  State::Scripted script;
  script.progress = true;
  script.done = done;
  script.total = total;
  m_state->AddScript(kFinishTransfer, script);
}

void TestStorage::DropAfterFinishOf(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->dropAfterFinish = path;
}

void TestStorage::SetBeforeFinish(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->beforeFinish = std::move(hook);
}

void TestStorage::PutVersion(const std::string& path, const std::string& data, int32_t compression, int64_t version,
                             int64_t lastWriteTime) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->store.PutVersion(path, data, compression, version, lastWriteTime);
  m_state->stored.notify_all();
}

size_t TestStorage::OpenDownloads() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->store.DownloadCount();
}

// An upload's start uses this script up too but sends no progress; a restore's does once its
// download exists.
void TestStorage::SetStartProgress(int64_t done, int64_t total) {
  State::Scripted script;
  script.progress = true;
  script.done = done;
  script.total = total;
  m_state->AddScript(kStartTransfer, script);
}

void TestStorage::SetDownloadCrc(uint32_t crc, int after) {
  State::Scripted script;
  script.after = after;
  script.hasCrc = true;
  script.crc = crc;
  m_state->AddScript(kStartTransfer, script);
}

void TestStorage::SetOversizeChunk(int64_t extraBytes, int after) {
  State::Scripted script;
  script.after = after;
  script.extraBytes = extraBytes;
  m_state->AddScript(kGetChunk, script);
}

int32_t TestStorage::CheckTicket(const std::string& ticket) const { return m_state->CheckTicket(ticket); }

// The command goes to the newest connection, and 0 says there was none. The id is used up in
// either case.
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
    // The messages are looked at before the clock, so even a timeout of 0 checks once. The peer
    // has to be recording, or the ack is never found.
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
