// The test peer's store of backed-up files: per path, the versions uploaded to it, newest
// first, each with its description (size, times, owner, attributes, compression, whole file
// or delta), the bytes as they arrived and their CRC-32, and the file's own bytes rebuilt from
// them (inflated when compressed, a delta patched onto the newest earlier version with
// librsync). The bytes live in files in a folder of its own, removed with the store; they are
// received, rebuilt and served in pieces, so memory stays flat whatever the file's size. A
// version of at most kHeldBytes as uploaded keeps those bytes in memory instead, and is
// served from there; a file of them is made only when one is needed (a delta's, a rebuild's
// basis, reading the bytes back). A
// whole version is served as it was stored; a delta's rebuilt file is served in a form made
// once, behind the store's back, as the version is stored (PeerServedForms). It
// also holds the transfers under way, uploads and restores, and writes the restore listing of
// what it holds. A path it was told is deleted keeps its versions but is no longer current:
// listings of current files leave it out, listings with deleted files flag it, and a new
// upload of it makes it current again. Not thread-safe: its owner locks it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PeerServedForms.h"
#include "platform/AnonymousMemory.h"
#include "platform/File.h"
#include "support/TempDir.h"

namespace qb::peer {

// Memory that held bytes are appended to; what was appended never moves or changes. It is
// mapped in huge pages: filling fresh memory a 4 KiB page at a time costs more than the copy.
struct PeerHeldBlock {
  qb::platform::AnonymousMemory memory;
  size_t used = 0;
};

// Bytes kept in memory: a piece of a block that many versions share, so that small versions
// do not each grow the heap.
struct PeerHeldBytes {
  std::shared_ptr<const PeerHeldBlock> block;
  size_t at = 0;
  size_t size = 0;

  explicit operator bool() const { return block != nullptr; }
  std::string_view View() const { return std::string_view(block->memory.Data() + at, size); }
};

struct PeerStoredVersion {
  std::string owner;
  int64_t size = 0;
  int64_t lastWriteTime = 0;
  int64_t version = 0;
  int32_t attributes = 0;
  int32_t compression = 0;
  bool isFull = true;
  int64_t storedSize = 0;
  // Holds the bytes as uploaded ("" when the store keeps no data, or until a file of held
  // bytes is needed).
  std::string storedFile;
  // The bytes as uploaded, for a version small enough to keep them in memory (else null).
  PeerHeldBytes held;
  uint32_t crc = 0;            // CRC-32 of the stored bytes, as FinishTransfer gave it
  int32_t sourceHashType = 2;  // 0: sourceCrc is the CRC-32 of the file as read
  uint32_t sourceCrc = 0;
  // Holds the file's bytes (may be storedFile); empty for a small whole version until its
  // bytes are first needed (MakeDataFiles).
  std::string dataFile;
  bool rebuilt = false;        // the file's bytes could be made from the stored bytes
  // What a restore of a rebuilt delta serves; null for a whole version, served as stored.
  std::shared_ptr<PeerServedForms::Form> served;
  // A large compressed whole version's bytes while they are inflated into dataFile behind the
  // answer that stored it; rebuilt is only known once they are (PeerFileStore::Settle).
  std::shared_ptr<PeerServedForms::Form> inflating;
  // Read from the two files only when asked (PeerFileStore::ReadBytes).
  std::string stored;
  std::string data;
};

// One transfer from StartTransfer until TransferComplete.
struct PeerUpload {
  std::string id;
  std::string cookie;
  std::string path;
  int32_t type = 0;
  PeerStoredVersion description;  // as StartTransfer described it
  int64_t bytesToSend = 0;
  int64_t received = 0;
  uint32_t runningCrc = 0;  // of the bytes received so far
  // The bytes received, appended, once they are more than kHeldBytes (when the store keeps
  // data); "" before.
  std::string file;
  std::string held;         // the bytes received while they are few (all of them: held.size() == received)
  std::shared_ptr<qb::platform::FileHandle> appender;  // file, open while bytes arrive
  bool writeFailed = false;
  bool finished = false;
};

// One restore from StartTransfer (type 2) until FinishTransfer: the bytes it serves.
struct PeerDownload {
  std::string id;
  std::string path;
  int64_t version = 0;
  std::string file;  // the bytes it serves (the store's), unless it serves held bytes
  std::shared_ptr<qb::platform::FileHandle> reader;  // file, open while the restore lasts
  PeerHeldBytes held;  // the bytes it serves when the store holds them in memory
  int64_t size = 0;
  int32_t compression = 0;
  uint32_t crc = 0;        // CRC-32 of the file's bytes
  uint32_t listedCrc = 0;  // the version's hash as file status lists it
  bool latest = false;
};

class PeerFileStore {
 public:
  // An upload of at most this many bytes is held in memory: checked without reading a file
  // back and, when the store keeps data, stored there.
  static constexpr size_t kHeldBytes = 64 * 1024;

  // The files go into a fresh folder under parent (default: $QB_ROOT/tmp, else /tmp).
  explicit PeerFileStore(const std::string& parent = std::string());
  PeerFileStore(const PeerFileStore&) = delete;
  PeerFileStore& operator=(const PeerFileStore&) = delete;

  // The folder that holds the files.
  const std::string& Folder() const { return m_folder.Path(); }

  // Without data only sizes and hashes are kept (for uploads of a size that memory should
  // not hold).
  void SetKeepData(bool keep) { m_keepData = keep; }
  bool KeepsData() const { return m_keepData; }

  // Newest first; empty for an unknown path.
  const std::vector<PeerStoredVersion>& Versions(const std::string& path) const;
  // Every path with a stored version, in order.
  std::vector<std::string> Paths() const;
  // The paths that got a new version since the last call, in the order stored.
  std::vector<std::string> TakeStoredPaths();
  // Whether a path got a new version since the last TakeStoredPaths.
  bool HasStoredPaths() const { return !m_storedPaths.empty(); }
  // Fills version's stored and data from memory or its files (once MakeDataFiles made them).
  static void ReadBytes(PeerStoredVersion& version);
  // Makes the data files of path's versions that have none yet, and waits for those still
  // being inflated.
  void MakeDataFiles(const std::string& path);
  // Stores a finished upload as the newest version of its path, rebuilding the file's bytes
  // (a large compressed whole version's behind the answer, see PeerStoredVersion::inflating);
  // the version takes over the upload's file and the path is current again.
  void AddVersion(PeerUpload& upload);
  // A stored path deleted on disk (flags 1) or by the rules (flags 3); unknown paths stay
  // unknown.
  void MarkDeleted(const std::string& path, bool byRules);
  // 0 while the path is current (or unknown), else the flags MarkDeleted gave it.
  int32_t DeletedFlags(const std::string& path) const;

  // A transfer by id, or null.
  PeerUpload* FindUpload(const std::string& id);
  PeerUpload& NewUpload(const std::string& path, int32_t type);
  // Takes bytes as the upload's next ones: counted, added to its CRC and held, or (when the
  // store keeps data) appended to its file once they are more than kHeldBytes.
  void Receive(PeerUpload& upload, const std::string& bytes);
  // Drops the upload with the bytes it received.
  void RemoveUpload(const std::string& id);
  size_t UploadCount() const { return m_uploads.size(); }

  // Stores data whole as the newest version of path, deflated when compression is 1, with
  // the stored bytes' CRC-32 as FinishTransfer would give it, described with owner and
  // attributes as StartTransfer would describe it.
  void PutVersion(const std::string& path, const std::string& data, int32_t compression, int64_t version,
                  int64_t lastWriteTime, const std::string& owner = std::string(), int32_t attributes = 0x20);

  // A restore of path's version into download: version is its number, as its upload gave it
  // and file status lists it (0: the newest). A result code: 0, 25 for an unknown path,
  // 26 for an unknown version, 7 when the store keeps no data. Waits for the version's served
  // form when it is still being made.
  int32_t NewDownload(const std::string& path, int64_t version, PeerDownload*& download);
  PeerDownload* FindDownload(const std::string& id);
  // Up to size bytes that download serves, from offset.
  static std::string ReadDownload(const PeerDownload& download, int64_t offset, int64_t size);
  void RemoveDownload(const std::string& id);
  size_t DownloadCount() const { return m_downloads.size(); }
  // Served forms of stored versions still being made.
  size_t FormsPending() const { return m_forms.Pending(); }

  // The restore listing of every stored path under folder ("/" for all): the catalogue file's
  // text (byte-order mark, "101", the folders in brackets, a line per file with its deleted
  // flags, its versions as history, newest first, and the owner of each). Deleted paths only
  // with includeDeleted.
  std::string Listing(const std::string& folder, bool includeDeleted) const;

 private:
  // Waits until a version being inflated is (rebuilt false when it could not be).
  void Settle(PeerStoredVersion& version);
  // Inflates a compressed whole version into a data file when it has none yet.
  void MakeDataFile(PeerStoredVersion& version);
  // A new empty file in the folder; with open, it stays open for writing there.
  std::string NewFile(std::shared_ptr<qb::platform::FileHandle>* open = nullptr);
  // Makes version's storedFile of its held bytes when it has none; false when it cannot.
  bool MakeStoredFile(PeerStoredVersion& version);
  // A copy of bytes in the current block, a new one when they do not fit.
  PeerHeldBytes Hold(const std::string& bytes);

  qb::test::TempDir m_folder;
  bool m_keepData = true;
  int m_nextId = 1;
  int m_nextFile = 1;
  std::map<std::string, std::vector<PeerStoredVersion>> m_files;
  std::map<std::string, int32_t> m_deleted;  // deleted flags of stored paths that are not current
  std::map<std::string, PeerUpload> m_uploads;
  std::map<std::string, PeerDownload> m_downloads;
  std::vector<std::string> m_storedPaths;  // since the last TakeStoredPaths
  std::shared_ptr<PeerHeldBlock> m_block;  // where held bytes go
  PeerServedForms m_forms;  // stopped before the folder goes
};

// A local path as the client names it to a server, which keeps and lists it in that form:
// "|", CR and LF written as "%7C", "%0D" and "%0A", "%" as "%25" where "25", "7C", "0D" or
// "0A" (either case) follows it; every other byte as it is.
std::string PeerWirePath(const std::string& path);
// Whether a path from the client is in that form: no "|", CR or LF as they stand (a listing
// line could not hold it).
bool IsPeerWirePath(const std::string& path);

// zlib's CRC-32 of data continued from crc.
uint32_t PeerCrc32(uint32_t crc, const std::string& data);

}  // namespace qb::peer
