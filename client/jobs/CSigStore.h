// The small entries of the signature cache in one append-only file instead of a file each:
// signatures up to kMaxSigBytes and the marks of files the server holds as deleted. Each
// record carries its kind, the source path, its bytes and a CRC-32 of all of them; reading the
// file drops a record cut short at its end (a kill in the middle of a write, a machine that
// went down before the file system wrote it) and steps over a damaged record to the next one
// that checks, and a record read later is checked again before its bytes are used. An index
// in memory (a hash of the path to where its live record lies, CSigIndex) answers look-ups,
// each confirmed against the record's own path. The file is rewritten with its live records
// once most of it is dead. Signatures are not synced as they are written (a lost one only
// costs a whole upload); a mark and a rewrite are. A rewrite that fails is not tried again at
// every write.
// Its file and the clock that spaces failed rewrites are reached through an Env.
// Thread-safe: one lock over the index and the file. Every object of a process on one folder
// shares one store (ForFolder). The file itself is not locked: nothing keeps a second process
// out of the folder but the service running once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/jobs/CSigIndex.h"
#include "platform/Env.h"
#include "platform/File.h"

namespace QuilletBackup_Client {

class CSigStore {
 public:
  // The name of the store's file in the cache folder.
  static constexpr char kFileName[] = "#sigstore";
  // The largest signature the store takes (the signature of a file of about 10 MiB); larger
  // ones stay files of their own.
  static constexpr size_t kMaxSigBytes = 65536;
  // A file smaller than this is not rewritten, however much of it is dead.
  static constexpr uint64_t kCompactFrom = 1 << 20;

  // The store of folder shared by this process, or null when its file cannot be used; env is
  // the one the store was made with when it is already open.
  static std::shared_ptr<CSigStore> ForFolder(const std::string& folder,
                                              qb::platform::Env& env = qb::platform::Env::Default());

  // Opens (or creates) the file path and reads it; see Usable. env outlives the store.
  explicit CSigStore(const std::string& path, uint64_t compactFrom = kCompactFrom,
                     qb::platform::Env& env = qb::platform::Env::Default());
  ~CSigStore();
  CSigStore(const CSigStore&) = delete;
  CSigStore& operator=(const CSigStore&) = delete;

  // False when the file could not be opened (or is no regular file) or read.
  bool Usable() const;

  // Keeps bytes as path's signature; false (errno set) when it could not be written, and then
  // path has no signature in the store.
  bool PutSig(const std::string& path, std::string_view bytes);
  // path's signature when the store holds one whose record checks.
  bool GetSig(const std::string& path, std::string& bytes);
  bool HasSig(const std::string& path);
  // Forgets path's signature; false when the store held none.
  bool DropSig(const std::string& path);

  // The mark of a file the server holds as deleted.
  bool PutMark(const std::string& path);
  bool HasMark(const std::string& path);
  bool DropMark(const std::string& path);

  // Puts every record written so far on the disk, and the file's name in its folder.
  bool Sync();

  // Closes and removes the file, empties the index and runs alsoLocked before the next record
  // can be written; the file is made again at the next write.
  void Clear(const std::function<void()>& alsoLocked);

  // The key a path is filed under in the index (for tests).
  static uint64_t KeyOf(std::string_view path);

  // What the index holds, for tests and traces.
  size_t SigCount() const;
  size_t MarkCount() const;
  uint64_t FileBytes() const;

  // A record as read from the file, its parts pointing into the bytes read.
  struct Record;

 private:
  enum Kind : uint8_t { kSig = 1, kSigDropped = 2, kMark = 3, kMarkDropped = 4 };
  using Index = CSigIndex;  // path hash -> the offset of the path's live record

  static std::string MakeRecord(Kind kind, std::string_view path, std::string_view data);
  bool OpenLocked();
  void LoadLocked();
  // The record at offset, read into bytes and checked (length, CRC-32); its length, or 0 when
  // it is damaged. headLength: the length its head gives when that lies within the file (else
  // 0), even for a damaged record.
  size_t ReadRecordLocked(uint64_t offset, std::string& bytes, Record& record, uint64_t& headLength);
  enum class Read { kGood, kOtherPath, kDamaged };
  // The record at offset, checked (length, CRC-32, kind and path); its data into data, its
  // length (as ReadRecordLocked's headLength) into length.
  Read ReadLocked(uint64_t offset, Kind kind, std::string_view path, std::string* data, uint64_t& length);
  // How the index's entries of path's tag are judged: by reading their records (a damaged
  // one leaves the live count). The matching record's data into data when given, the length
  // of the last record read into length.
  auto JudgeLocked(Kind kind, std::string_view path, std::string* data, uint64_t& length);
  // Looks path up in index, confirming the record (a damaged one leaves the index); the
  // record's offset or 0, its data into data when given.
  uint64_t FindLocked(Index& index, Kind kind, std::string_view path, std::string* data = nullptr);
  // Refuses (EFBIG) a record that would end past the places the index can hold.
  bool AppendLocked(const std::string& record, uint64_t& offset);
  bool PutLocked(Index& index, Kind kind, std::string_view path, std::string_view data);
  bool DropLocked(Index& index, Kind kind, Kind dropped, std::string_view path);
  // The offset of the first record that checks in [from, end), or end.
  uint64_t NextRecordLocked(uint64_t from, uint64_t end);
  // Steps over the damaged bytes [at, next): the signature of the path its head names is not
  // trusted, and that path goes into remark when the record was a mark.
  void SkipDamagedLocked(uint64_t at, uint64_t next, std::set<std::string>& remark);
  // Rewrites the file once most of it is dead; after a failed rewrite only once a while has
  // passed or room was freed.
  void CompactIfDeadLocked();
  bool CompactWaitsLocked();
  bool CompactLocked();
  bool SyncLocked();

  const std::string m_path;
  const uint64_t m_compactFrom;
  qb::platform::Env& m_env;
  mutable std::mutex m_lock;
  qb::platform::FileHandle m_file;
  bool m_broken = false;
  uint64_t m_end = 0;        // where the next record goes
  uint64_t m_liveBytes = 0;  // bytes of the records the index points at
  Index m_sigs;
  Index m_marks;
  std::string m_readBuffer;  // the last record read
  uint64_t m_compactFailedAt = 0;    // monotonic ms of the last failed rewrite, 0 after one that went
  uint64_t m_compactFailedRoom = 0;  // bytes free then
  bool m_folderSynced = false;       // the file's name is on the disk
};

}  // namespace QuilletBackup_Client
