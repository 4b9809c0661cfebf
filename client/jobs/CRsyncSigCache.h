// The local store of rsync signatures: per backed-up file, the signature computed at its last
// backup or restore, behind a 10-byte header that names the version it describes. Entries are
// checked against the server's listing before a delta uses them. Beside them it keeps a mark
// for each file the server acknowledged as deleted: the server goes on listing that file's
// last version, which is then no basis for a delta and no proof that the file is backed up.
// Signatures up to CSigStore::kMaxSigBytes and the marks live in one store file that checks
// itself (CSigStore); a larger signature is a file of its own. File entries mirror the source
// paths; where a mirrored name would not fit the file system (a last name over NAME_MAX bytes
// with its suffix, a path of PATH_MAX bytes or more, either with what writing the entry adds
// for a while), the entry lies in one flat folder, named by the SHA-256 of its source path.
// Caches written before the store kept every entry as a file: at start the entries of such
// files are moved into the store, each file removed only once the store holds its entry on
// the disk. What stays a file (a larger signature, an entry under a hashed name, whose path
// the name does not tell, or every entry while the store's file cannot be used) is known in
// memory, so each query asks one place: the store's index, then those names.
// Thread-safe: the job threads and the storage connection's handlers use it at once; the
// store takes its own lock, and the names of the file entries are guarded by m_filesLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/jobs/CSigFile.h"
#include "client/jobs/CSigStore.h"
#include "platform/Env.h"

namespace QuilletBackup_Client {

class CFileVersionList;

// The header of a signature file: the mark 'q' 'b' 01 01, a 16-bit hash type (0 CRC-32) and a
// 32-bit hash, both little-endian.
constexpr size_t kSigHeaderSize = 10;
constexpr uint16_t kSigHashCrc32 = 0;

class CRsyncSigCache {
 public:
  // Makes folder absolute and creates it (mode 0700) when missing. The entries' files are
  // read and written through env, which outlives the cache.
  explicit CRsyncSigCache(const std::string& folder, qb::platform::Env& env = qb::platform::Env::Default());

  const std::string& GetFolder() const { return m_folder; }
  // The signature file of sourcePath (the cache folder followed by sourcePath and ".sig", or
  // its hashed name), with the folders on the way created: from now on sourcePath's signature,
  // when the store holds none, is looked for there. "" for a path that is not absolute or
  // holds "." or ".." components, so that nothing reaches outside the cache.
  std::string GetSigPath(const std::string& sourcePath) const;
  // True when a signature is cached for sourcePath.
  bool HasSig(const std::string& sourcePath) const;

  // The header's bytes.
  static std::string MakeHeader(uint16_t hashType, uint32_t hash);
  // Writes the header at the start of the open signature file fd.
  static bool WriteHeader(int fd, uint16_t hashType, uint32_t hash);
  // The cached signature of sourcePath positioned behind its header, or null when there is
  // none or it has no header.
  std::unique_ptr<CSigFile> OpenSig(const std::string& sourcePath) const;
  // Deletes the cached signature unless its header holds a CRC-32 equal to the CRC-32 the
  // server lists for its newest version.
  void ValidateSignature(const std::string& sourcePath, const CFileVersionList* reply) const;
  void DeleteSig(const std::string& sourcePath) const;
  // Takes a finished signature file as sourcePath's signature: into the store (the file is
  // removed) or, when larger, moved into place. 0 on success; else the errno of the failure,
  // and no stale signature is left behind.
  int StoreSig(const std::string& tempPath, const std::string& sourcePath) const;
  // The same for a signature held in memory.
  int StoreSigBytes(const std::string& bytes, const std::string& sourcePath) const;
  // The mark of a file the server acknowledged as deleted, synced as it is written: kept in
  // the store (a file, the cache folder followed by sourcePath and ".del", or its hashed name,
  // while the store's file cannot be used) until a new version of the file reached the server.
  void MarkDeletedAtServer(const std::string& sourcePath) const;
  bool IsDeletedAtServer(const std::string& sourcePath) const;
  void ForgetDeletedAtServer(const std::string& sourcePath) const;
  // Deletes everything inside the cache folder; the folder stays.
  void Clear() const;

  // For tests: runs after each step of the move of older entries (an entry taken into the
  // store, the store synced, an older file removed), where a kill may come.
  static std::function<void()> s_moveStepHook;

 private:
  // One kind of entry: its suffix, and the bytes a write of it adds to its name for a while
  // (a mark is written whole through a temporary name beside it; a signature is moved in).
  struct EntryKind {
    const char* suffix;
    size_t writeRoom;
  };
  // The entry of sourcePath of kind ("" for an unsafe path); EntryPath also creates the
  // folders on the way.
  std::string EntryName(const std::string& sourcePath, const EntryKind& kind) const;
  std::string EntryPath(const std::string& sourcePath, const EntryKind& kind) const;
  static const EntryKind kSignature;
  static const EntryKind kDeletedMark;
  // A signature written whole (StoreSigBytes) through a temporary name beside it.
  static const EntryKind kSignatureWrittenBeside;

  // The file entry of sourcePath's signature or mark when there is one; "" otherwise.
  std::string SigFileOf(const std::string& sourcePath) const;
  std::string MarkFileOf(const std::string& sourcePath) const;
  // Opens sourcePath's signature where it lives: its record in the store, else its file.
  bool OpenEntry(const std::string& sourcePath, CSigFile& file) const;
  std::string FileOf(const std::unordered_set<std::string>& files, const std::string& sourcePath,
                     const EntryKind& kind) const;
  void KnowFile(std::unordered_set<std::string>& files, const std::string& entry) const;
  // Removes the file entry, if any, and forgets it.
  void RemoveFile(std::unordered_set<std::string>& files, const std::string& entry) const;
  void RemoveSigFile(const std::string& sourcePath) const;
  // Whether the store, when there is one, takes a signature of size bytes for sourcePath.
  bool StoreTakes(const std::string& sourcePath, size_t size) const;

  // Moves the entries of the older files into the store and learns the names of the files
  // that stay.
  void MoveOlderEntries();
  // Takes in the entries under the cache folder; the files the store now holds go into taken,
  // the folders into folders, deepest first.
  void TakeFolders(std::vector<std::string>& taken, std::vector<std::string>& folders);
  void TakeEntryFile(const std::string& file, const std::string& rel, std::vector<std::string>& taken);

  std::string m_folder;  // absolute, without a trailing "/"
  qb::platform::Env& m_env;
  std::shared_ptr<CSigStore> m_store;  // null when its file cannot be used: files only
  mutable std::mutex m_filesLock;
  mutable std::unordered_set<std::string> m_sigFiles;   // guarded by m_filesLock
  mutable std::unordered_set<std::string> m_markFiles;  // guarded by m_filesLock
};

}  // namespace QuilletBackup_Client
