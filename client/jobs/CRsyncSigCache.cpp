/*
 * Keeps the rsync signature of each source path, and a mark for paths deleted at the server,
 * either as records in m_store or as files below m_folder. Construction first moves older entry
 * files into the store; those that cannot go there are remembered in m_sigFiles and m_markFiles,
 * which m_filesLock guards. Lookups ask the store first and then those sets, so a write to one
 * place must clear the other. A signature starts with a header naming the CRC32 of its version:
 * ValidateSignature compares it with the server's version and drops a mismatch, while OpenSig
 * checks only the mark at its start.
 */
#include "client/jobs/CRsyncSigCache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "client/jobs/CDirWalker.h"
#include "client/protocol/CFileVersion.h"
#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/Hex.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

constexpr uint8_t kSigMark[4] = {'q', 'b', 0x01, 0x01};
// The folder of the entries whose mirrored name would not fit.
constexpr char kHashedFolder[] = "#hashed";

// The SHA-256 of path in hex digits.
std::string HashedName(const std::string& path) {
  // The buffer has room for the largest digest; SHA-256 fills 32 bytes of it, which become 64 hex
  // digits. A failed digest gives an empty name, which callers take as no entry.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  return qb::platform::ToHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Entry names are this folder with an absolute source path appended, so the trailing slashes go.
// With the working directory /home/a, "cache/" becomes /home/a/cache. If the working directory
// cannot be read, the path stays relative.
std::string MakeAbsolute(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An absolute path without empty-named last part and without "." or ".." components.
bool IsSafeSourcePath(const std::string& path) {
  // The path is appended to the cache folder as it stands, so a ".." component could lead out of
  // it. "/a/../b" is refused, while "/a/..b" passes, since only whole components are compared.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// The mode is set as well as passed to MakeDirs, so that a folder that was already there is also
// closed to other users. A failure is only traced. The store has to exist before MoveOlderEntries,
// which fills it.
CRsyncSigCache::CRsyncSigCache(const std::string& folder, qb::platform::Env& env)
    : m_folder(MakeAbsolute(folder)), m_env(env) {
  tbdprintf(TB_INFO, "CRsyncSigCache, dir: %s\n", m_folder.c_str());
  if (!qb::platform::MakeDirs(m_folder, 0700) || !qb::platform::SetFileMode(m_folder, 0700)) {
    tbdprintf(TB_ERROR, "CRsyncSigCache, could not create dir: %s\n", m_folder.c_str());
  }
  m_store = CSigStore::ForFolder(m_folder, m_env);
  MoveOlderEntries();
}

std::function<void()> CRsyncSigCache::s_moveStepHook;

namespace {

// Called after a record is put into the store, after the store is synced and after each older file
// is deleted, so the hook sees the move between its steps.
void MoveStep() {
  if (CRsyncSigCache::s_moveStepHook) CRsyncSigCache::s_moveStepHook();
}

// A name in the hashed folder: 64 hex digits and a suffix.
bool IsHashedEntryName(const std::string& name) {
  constexpr size_t kDigits = 64;
  return name.size() == kDigits + 4 && std::all_of(name.begin(), name.begin() + kDigits, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The name must be longer than the suffix, so a bare ".sig" does not count.
bool EndsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

}  // namespace

// Works in three phases: records are put into the store, the store is synced, and only then are
// the files deleted. Files get into taken only by way of the store, so m_store is not null where
// it is synced.
void CRsyncSigCache::MoveOlderEntries() {
  std::vector<std::string> taken;
  std::vector<std::string> folders;
  TakeFolders(taken, folders);
  if (!taken.empty()) {
    // An older file goes only once the store holds its entry on the disk; a kill before that
    // leaves it for the next start.
    if (!m_store->Sync()) {
      tbdprintf(TB_ERROR, "CRsyncSigCache, could not sync the store: %s\n", std::strerror(errno));
      return;
    }
    MoveStep();
    for (const std::string& file : taken) {
      DeleteFileLong(m_env, file);
      MoveStep();
    }
    tbdprintf(TB_INFO, "CRsyncSigCache, moved %zu older entries into the store\n", taken.size());
  }
  // Folders left empty go (one still holding a file stays).
  for (const std::string& folder : folders) qb::platform::RemoveDir(folder);
}

void CRsyncSigCache::TakeFolders(std::vector<std::string>& taken, std::vector<std::string>& folders) {
  // Folders still to read, with their paths inside the cache folder: a list rather than
  // recursion, as the mirrored tree is as deep as the deepest source path.
  std::vector<std::pair<std::string, std::string>> toRead{{m_folder, ""}};
  while (!toRead.empty()) {
    // Moved out before the pop, because emplace_back below may reallocate the list while folder
    // and rel are still in use.
    const auto [folder, rel] = std::move(toRead.back());
    toRead.pop_back();
    CLongPathFind find;
    for (bool more = find.FindFile(folder + "/*.*"); more; more = find.FindNextFile()) {
      if (find.IsDots()) continue;
      const std::string name = find.GetFileName();
      const std::string path = find.GetFilePath();
      // The store's own file and its temporary files lie at the top level and are no entries.
      // Deeper down the same name is an ordinary mirrored one.
      if (rel.empty() && (name == CSigStore::kFileName ||
                          (qb::platform::IsAtomicTempName(name) && name.rfind(CSigStore::kFileName, 0) == 0))) {
        continue;
      }
      if (find.IsDirectory()) {
        toRead.emplace_back(path, rel + "/" + name);
        // A folder is listed when it is found and read only later, so it stands before the folders
        // inside it; the reversal at the end relies on that.
        folders.push_back(path);
      } else if (IsPlainFile(m_env, path) == 1) {
        TakeEntryFile(path, rel + "/" + name, taken);
      }
    }
  }
  // Each folder after the folders inside it.
  std::reverse(folders.begin(), folders.end());
}

// Decides for one file whether its entry now lives in the store (listed in taken, to be deleted)
// or stays a file (added to the known files). For rel "/home/a.txt.sig" the source is
// "/home/a.txt". Files with other suffixes, or whose name is not the one EntryName gives, are left
// alone and not remembered.
void CRsyncSigCache::TakeEntryFile(const std::string& file, const std::string& rel, std::vector<std::string>& taken) {
  const bool sig = EndsWith(rel, kSignature.suffix);
  if (!sig && !EndsWith(rel, kDeletedMark.suffix)) return;
  std::unordered_set<std::string>& files = sig ? m_sigFiles : m_markFiles;
  const std::string hashedPrefix = std::string("/") + kHashedFolder + "/";
  if (rel.rfind(hashedPrefix, 0) == 0 && IsHashedEntryName(rel.substr(hashedPrefix.size()))) {
    // Its name does not tell its path: it stays a file.
    KnowFile(files, file);
    return;
  }
  // Both suffixes are four bytes long.
  const std::string source = rel.substr(0, rel.size() - 4);
  // Only the name the cache gives source's entry is its entry.
  if (EntryName(source, sig ? kSignature : kDeletedMark) != file) return;
  if (!sig) {
    if (m_store && m_store->PutMark(source)) {
      taken.push_back(file);
      MoveStep();
    } else {
      KnowFile(files, file);
    }
    return;
  }
  // A path's record in the store comes before its file.
  if (m_store && m_store->HasSig(source)) {
    taken.push_back(file);
    return;
  }
  // O_NOFOLLOW refuses a symbolic link in place of the file, and O_NONBLOCK keeps the open from
  // waiting should the name be a pipe.
  qb::platform::FileHandle handle = m_env.OpenFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  const int64_t size = handle.IsOpen() ? m_env.FileSizeOf(handle.Get()) : -1;
  if (size >= 0 && StoreTakes(source, static_cast<size_t>(size))) {
    std::string bytes(static_cast<size_t>(size), '\0');
    if (m_env.ReadFullAt(handle.Get(), bytes.data(), bytes.size(), 0) == size &&
        m_store->PutSig(source, bytes)) {
      taken.push_back(file);
      MoveStep();
      return;
    }
  }
  // Reached when the file could not be read in full, is too large for the store, or was not
  // accepted by it; it then goes on serving as the entry.
  KnowFile(files, file);
}

// The number is the room a name must leave for the temporary name of WriteFileAtomic. A signature
// is normally moved in finished and needs none; a mark is written in place. The third kind asks
// whether a signature could be written in place too.
const CRsyncSigCache::EntryKind CRsyncSigCache::kSignature{".sig", 0};
const CRsyncSigCache::EntryKind CRsyncSigCache::kDeletedMark{".del", qb::platform::kTempNameExtraBytes};
const CRsyncSigCache::EntryKind CRsyncSigCache::kSignatureWrittenBeside{".sig", qb::platform::kTempNameExtraBytes};

// The name is remembered before a file is there, so a later lookup may find it in the set and
// still fail to open the file.
std::string CRsyncSigCache::GetSigPath(const std::string& sourcePath) const {
  std::string entry = EntryPath(sourcePath, kSignature);
  if (!entry.empty()) KnowFile(m_sigFiles, entry);
  return entry;
}

// Gives the one name an entry can have, without touching the disk; an empty result means the path
// is refused or could not be hashed. In the check for the store's name, sizeof counts the
// terminating zero, which makes up for the leading slash, so the index lands on the character
// right after the name.
std::string CRsyncSigCache::EntryName(const std::string& sourcePath, const EntryKind& kind) const {
  if (!IsSafeSourcePath(sourcePath)) return std::string();
  // A mirrored folder may not take the store file's name.
  const bool storeName = sourcePath.compare(1, sizeof CSigStore::kFileName - 1, CSigStore::kFileName) == 0 &&
                         sourcePath[sizeof CSigStore::kFileName] == '/';
  // For "/home/a.txt" and ".sig" this is 5 + 4 + 0 = 9 bytes. Where NAME_MAX is 255, a last
  // component of 251 bytes still fits with that suffix and one of 252 goes to the hashed folder.
  // PATH_MAX includes the terminating zero, hence the strict comparison below.
  const size_t nameBytes = sourcePath.size() - sourcePath.rfind('/') - 1 + std::strlen(kind.suffix) + kind.writeRoom;
  std::string entry = m_folder + sourcePath + kind.suffix;
  if (!storeName && nameBytes <= NAME_MAX && entry.size() + kind.writeRoom < PATH_MAX) return entry;
  const std::string hashed = HashedName(sourcePath);
  return hashed.empty() ? std::string() : m_folder + "/" + kHashedFolder + "/" + hashed + kind.suffix;
}

// For writers: unlike EntryName it makes the entry's folder and traces a refused path. A folder
// that could not be made shows when the entry is written.
std::string CRsyncSigCache::EntryPath(const std::string& sourcePath, const EntryKind& kind) const {
  std::string entry = EntryName(sourcePath, kind);
  if (entry.empty()) {
    tbdprintf(TB_ERROR, "CRsyncSigCache, refused path: %s\n", sourcePath.c_str());
    return entry;
  }
  qb::platform::MakeDirs(entry.substr(0, entry.find_last_of('/')), 0700);
  return entry;
}

// The first look at the set spares building, and perhaps hashing, a name when no files are known.
// The lock is let go for that work and taken again for the lookup.
std::string CRsyncSigCache::FileOf(const std::unordered_set<std::string>& files, const std::string& sourcePath,
                                   const EntryKind& kind) const {
  {
    std::lock_guard<std::mutex> hold(m_filesLock);
    if (files.empty()) return std::string();
  }
  const std::string entry = EntryName(sourcePath, kind);
  std::lock_guard<std::mutex> hold(m_filesLock);
  return !entry.empty() && files.count(entry) != 0 ? entry : std::string();
}

std::string CRsyncSigCache::SigFileOf(const std::string& sourcePath) const {
  return FileOf(m_sigFiles, sourcePath, kSignature);
}

std::string CRsyncSigCache::MarkFileOf(const std::string& sourcePath) const {
  return FileOf(m_markFiles, sourcePath, kDeletedMark);
}

void CRsyncSigCache::KnowFile(std::unordered_set<std::string>& files, const std::string& entry) const {
  std::lock_guard<std::mutex> hold(m_filesLock);
  files.insert(entry);
}

// The file is deleted outside the lock, so the disk does not hold up other lookups. Until the name
// is erased another thread may still get it, and then finds no file behind it.
void CRsyncSigCache::RemoveFile(std::unordered_set<std::string>& files, const std::string& entry) const {
  if (entry.empty()) return;
  DeleteFileLong(m_env, entry);
  std::lock_guard<std::mutex> hold(m_filesLock);
  files.erase(entry);
}

void CRsyncSigCache::RemoveSigFile(const std::string& sourcePath) const {
  RemoveFile(m_sigFiles, SigFileOf(sourcePath));
}

// Marks are asked about with size 0, so for them only the store and the path decide.
bool CRsyncSigCache::StoreTakes(const std::string& sourcePath, size_t size) const {
  return m_store && size <= CSigStore::kMaxSigBytes && IsSafeSourcePath(sourcePath);
}

void CRsyncSigCache::MarkDeletedAtServer(const std::string& sourcePath) const {
  // Synced before it returns (a failure is traced): the catalogue's synced save that follows
  // relies on it (a mark lost in a power cut would let an unchanged file pass as stored while
  // the server holds it as deleted).
  if (StoreTakes(sourcePath, 0)) {
    // PutMark failing is not made up for by a mark file; the caller learns of it only through the
    // trace.
    if (!m_store->PutMark(sourcePath)) {
      tbdprintf(TB_ERROR, "CRsyncSigCache::MarkDeletedAtServer, could not mark %s\n", sourcePath.c_str());
    }
    return;
  }
  const std::string mark = EntryPath(sourcePath, kDeletedMark);
  if (mark.empty() ||
      !qb::platform::WriteFileAtomic(m_env, mark, "", 0600, nullptr, qb::platform::Durability::kSynced)) {
    tbdprintf(TB_ERROR, "CRsyncSigCache::MarkDeletedAtServer, could not mark %s\n", sourcePath.c_str());
    return;
  }
  // Remembered only once written, since MarkFileOf finds a mark file by its name in this set.
  KnowFile(m_markFiles, mark);
}

// A mark in either place counts, so ForgetDeletedAtServer has to clear both.
bool CRsyncSigCache::IsDeletedAtServer(const std::string& sourcePath) const {
  if (m_store && m_store->HasMark(sourcePath)) return true;
  const std::string mark = MarkFileOf(sourcePath);
  return !mark.empty() && IsPlainFile(m_env, mark) == 1;
}

void CRsyncSigCache::ForgetDeletedAtServer(const std::string& sourcePath) const {
  if (m_store) m_store->DropMark(sourcePath);
  RemoveFile(m_markFiles, MarkFileOf(sourcePath));
}

// The store's record wins over a file, which is why the methods that store a signature as a file
// drop the record first.
bool CRsyncSigCache::OpenEntry(const std::string& sourcePath, CSigFile& file) const {
  std::string bytes;
  if (m_store && m_store->GetSig(sourcePath, bytes)) {
    file.OpenBytes(std::move(bytes));
    return true;
  }
  const std::string sigPath = SigFileOf(sourcePath);
  return !sigPath.empty() && file.Open(sigPath);
}

// Tells only that an entry exists; OpenSig may still refuse it for its header.
bool CRsyncSigCache::HasSig(const std::string& sourcePath) const {
  if (m_store && m_store->HasSig(sourcePath)) return true;
  const std::string sigPath = SigFileOf(sourcePath);
  return !sigPath.empty() && IsPlainFile(m_env, sigPath) == 1;
}

// Bytes 0 to 3 hold the mark, 4 and 5 the hash type and 6 to 9 the hash, lowest byte first:
// 0x12345678 is stored as 78 56 34 12. ValidateSignature reads the same layout back, so the two
// must change together.
std::string CRsyncSigCache::MakeHeader(uint16_t hashType, uint32_t hash) {
  std::string header(kSigHeaderSize, '\0');
  std::memcpy(header.data(), kSigMark, sizeof kSigMark);
  header[4] = static_cast<char>(hashType & 0xFF);
  header[5] = static_cast<char>(hashType >> 8);
  for (int i = 0; i < 4; ++i) header[6 + static_cast<size_t>(i)] = static_cast<char>((hash >> (8 * i)) & 0xFF);
  return header;
}

// Overwrites the start of the file and leaves what follows as it is. On success the file offset
// stands just behind the header.
bool CRsyncSigCache::WriteHeader(int fd, uint16_t hashType, uint32_t hash) {
  const std::string header = MakeHeader(hashType, hash);
  if (fd < 0 || qb::platform::SeekFile(fd, 0, SEEK_SET) != 0 ||
      !qb::platform::WriteAll(fd, header.data(), header.size())) {
    tbdprintf(TB_ERROR, "CRsyncSigCache::WriteHeader, failed io\n");
    return false;
  }
  return true;
}

// The file comes back positioned behind the header, ready for the librsync data. The hash is not
// compared here, so a match with the server's version rests on an earlier ValidateSignature.
std::unique_ptr<CSigFile> CRsyncSigCache::OpenSig(const std::string& sourcePath) const {
  auto file = std::make_unique<CSigFile>();
  if (!OpenEntry(sourcePath, *file)) {
    tbdprintf(TB_ERROR, "CRsyncSigCache failed opening sig for %s\n", sourcePath.c_str());
    return nullptr;
  }
  uint8_t mark[4];
  if (file->Read(mark, sizeof mark) != static_cast<int64_t>(sizeof mark)) {
    tbdprintf(TB_ERROR, "CRsyncSigCache not valid sig for orig file: %s\n", sourcePath.c_str());
    return nullptr;
  }
  // A signature without the header names no version, so it is never a delta basis.
  if (std::memcmp(mark, kSigMark, sizeof mark) != 0) {
    tbdprintf(TB_ERROR, "CRsyncSigCache not valid sig for orig file: %s\n", sourcePath.c_str());
    return nullptr;
  }
  if (file->Seek(kSigHeaderSize) != 0) {
    tbdprintf(TB_ERROR, "CRsyncSigCache failed seeking in sig for orig file: %s\n",
              sourcePath.c_str());
    return nullptr;
  }
  return file;
}

// Without a server version there is nothing to compare, and the entry stays. A read error keeps it
// too, whereas a header that is too short or lacks the mark removes it.
void CRsyncSigCache::ValidateSignature(const std::string& sourcePath,
                                       const CFileVersionList* reply) const {
  const CFileVersion* server = reply ? reply->GetFirst() : nullptr;
  if (server == nullptr) return;
  uint8_t header[kSigHeaderSize];
  CSigFile file;
  if (!OpenEntry(sourcePath, file)) return;
  const int64_t got = file.Read(header, sizeof header);
  if (got < 0) return;

  bool remove = false;
  if (got < static_cast<int64_t>(sizeof header) || std::memcmp(header, kSigMark, sizeof kSigMark) != 0) {
    tbdprintf(TB_ERROR, "CRsyncSigCache::ValidateSignature: no header in sig for file %s\n",
              sourcePath.c_str());
    remove = true;
  } else {
    int hashType = header[4] | header[5] << 8;
    uint32_t hash = static_cast<uint32_t>(header[6]) | static_cast<uint32_t>(header[7]) << 8 |
                    static_cast<uint32_t>(header[8]) << 16 | static_cast<uint32_t>(header[9]) << 24;
    // It means something only when both hash types are CRC32, so it is compared after those
    // checks.
    uint32_t serverCrc = HashToCrc(server->m_dataHash);
    if (hashType != kSigHashCrc32) {
      tbdprintf(TB_ERROR, "CRsyncSigCache::ValidateSignature: invalid local hashtype: %d for file %s\n",
                hashType, sourcePath.c_str());
      remove = true;
    } else if (server->m_dataHashType != kHashTypeCrc32) {
      // A version without a hash cannot be matched, so it is never a delta basis.
      tbdprintf(TB_ERROR, "CRsyncSigCache::ValidateSignature: server hash type not crc32 %d for file: %s\n",
                server->m_dataHashType, sourcePath.c_str());
      remove = true;
    } else if (serverCrc != hash) {
      tbdprintf(TB_ERROR, "CRsyncSigCache::ValidateSignature: server crc32 %d != local crc32: %d for file %s\n",
                static_cast<int>(serverCrc), static_cast<int>(hash), sourcePath.c_str());
      remove = true;
    } else {
      tbdprintf(TbVerbose(), "CRsyncSigCache::ValidateSignature valid\n");
    }
  }
  // After this OpenSig finds no entry, and a delta filter for the path has no job.
  if (remove) DeleteSig(sourcePath);
}

// Both places are cleared; a file left behind would come back into use once the store no longer
// holds the record.
void CRsyncSigCache::DeleteSig(const std::string& sourcePath) const {
  if (m_store) m_store->DropSig(sourcePath);
  RemoveSigFile(sourcePath);
}

// Returns 0 or an errno. A small signature is copied into the store and its work file removed; a
// larger one is moved to its entry path. A failure deletes the path's earlier signature as well,
// so that none is left that describes another version. When copying into the store fails, the work
// file stays.
int CRsyncSigCache::StoreSig(const std::string& tempPath, const std::string& sourcePath) const {
  int err = 0;
  if (m_store) {
    // A small finished signature is taken into the store and its file removed.
    qb::platform::FileHandle temp = m_env.OpenFile(tempPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    const int64_t size = temp.IsOpen() ? m_env.FileSizeOf(temp.Get()) : -1;
    if (size < 0) {
      // Zero means success to the caller, so a failure that left errno unset is reported as EIO.
      err = errno != 0 ? errno : EIO;
    } else if (StoreTakes(sourcePath, static_cast<size_t>(size))) {
      std::string bytes(static_cast<size_t>(size), '\0');
      if (m_env.ReadFullAt(temp.Get(), bytes.data(), bytes.size(), 0) != size) {
        err = errno != 0 ? errno : EIO;
      } else {
        err = StoreSigBytes(bytes, sourcePath);
        if (err == 0) m_env.RemoveFile(tempPath);
      }
      if (err != 0) DeleteSig(sourcePath);
      return err;
    }
    // The signature is about to become a file, which an older record in the store would hide.
    if (err == 0) m_store->DropSig(sourcePath);
  }
  std::string sigPath = err == 0 ? GetSigPath(sourcePath) : std::string();
  if (err == 0) err = sigPath.empty() ? EINVAL : m_env.MoveFileReplace(tempPath, sigPath);
  if (err != 0) DeleteSig(sourcePath);
  return err;
}

int CRsyncSigCache::StoreSigBytes(const std::string& bytes, const std::string& sourcePath) const {
  if (StoreTakes(sourcePath, bytes.size())) {
    if (!m_store->PutSig(sourcePath, bytes)) {
      // Saved first, because DeleteSig may change errno.
      const int err = errno != 0 ? errno : EIO;
      DeleteSig(sourcePath);
      return err;
    }
    // A file the signature lived in before (a larger one, or one under a hashed name) would
    // only be in the way.
    RemoveSigFile(sourcePath);
    return 0;
  }
  if (m_store) m_store->DropSig(sourcePath);
  const std::string sigPath = GetSigPath(sourcePath);
  // As a moved work file, it is not synced: a signature that reads as damaged only costs a
  // whole upload. An entry whose name leaves no room for the writer's temporary name is
  // written under its hashed name first and moved in.
  int err = 0;
  if (sigPath.empty()) {
    err = EINVAL;
  } else if (EntryName(sourcePath, kSignatureWrittenBeside) == sigPath) {
    if (!qb::platform::WriteFileAtomic(m_env, sigPath, bytes, 0600, nullptr, qb::platform::Durability::kWhole)) {
      err = errno != 0 ? errno : EIO;
    }
  } else {
    const std::string hashed = HashedName(sourcePath);
    // The suffix is neither of the entry suffixes, so a file left here by a kill is passed over by
    // TakeEntryFile.
    const std::string staged = m_folder + "/" + kHashedFolder + "/" + hashed + ".new";
    if (hashed.empty() || !qb::platform::MakeDirs(m_folder + "/" + kHashedFolder, 0700) ||
        !qb::platform::WriteFileAtomic(m_env, staged, bytes, 0600, nullptr, qb::platform::Durability::kWhole)) {
      err = errno != 0 ? errno : EIO;
    } else if ((err = m_env.MoveFileReplace(staged, sigPath)) != 0) {
      m_env.RemoveFile(staged);
    }
  }
  if (err != 0) DeleteSig(sourcePath);
  return err;
}

// Empties the folder and then forgets the known files, both inside the store's Clear when there is
// a store. There m_filesLock is taken while the store's lock is held, so no code may call the
// store while holding m_filesLock.
void CRsyncSigCache::Clear() const {
  auto clearFolder = [this] {
    CLongPathFind find;
    bool more = find.FindFile(m_folder + "/*.*");
    while (more) {
      if (!find.IsDots()) {
        std::string path = find.GetFilePath();
        if (find.IsDirectory()) {
          CDeleteVisitor visitor(1);
          CDirWalker walker(path, &visitor);
          if (!walker.Walk()) {
            tbdprintf(TB_ERROR, "CRsyncSigCache::Clear, could not delete dir %s\n", path.c_str());
          }
        } else {
          tbdprintf(TB_WARN, "CRsyncSigCache::Clear file found at top level: %s\n", path.c_str());
          m_env.RemoveFile(path);
        }
      }
      more = find.FindNextFile();
    }
  };
  auto forget = [this] {
    std::lock_guard<std::mutex> hold(m_filesLock);
    m_sigFiles.clear();
    m_markFiles.clear();
  };
  if (!m_store) {
    clearFolder();
    forget();
    return;
  }
  // Under the store's lock, so that no signature stored meanwhile is lost with the folder's
  // contents.
  m_store->Clear([&] {
    clearFolder();
    forget();
  });
}

}  // namespace QuilletBackup_Client
