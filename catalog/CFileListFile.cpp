// The catalogue file.
//
// UTF-8 with a byte-order mark; every line ends with CR LF (LF alone is read too):
//   "101"                      the version line
//   "<" / name / ... / ">"     a directory: its name ("/" at the top, else one component
//                              followed by "/"), its children, the closing bracket
//   name|status|deleted|backedUpSize|n{|size|modTime|attributes}*n
//       |inProgress|lastTime|failCode|nativeError|nextBackupTime{|~owner}{|#uid}
//       [|1|restoreLastWriteTime|target]
//                              a file; the owners (a listing's: the account of each version,
//                              in history order, as far as recorded) may be left out, and so
//                              may the uids the service recorded for the versions it backed
//                              up (of entries 1 .., "#" alone for none); the
//                              restore part only while a restore is requested, with its
//                              requester as
//                              |2|restoreLastWriteTime|uid|fallbackFolder|target[|placedTarget]
// Names and restore targets are escaped (see CLineText). A file's line is made from its
// fields when it is written; a line read in another form is kept (up to its restore part) and
// written back as it was read until one of its fields changes. The restore part is written
// from the request.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "catalog/CCatalogText.h"
#include "catalog/CChildIndex.h"
#include "catalog/CFileList.h"
#include "catalog/CatalogStream.h"
#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "trace/Trace.h"

namespace {

constexpr int kOpenWriteAttempts = 11;
constexpr uint32_t kOpenWritePauseMs = 50;
constexpr int kOpenReadAttempts = 40;
constexpr uint32_t kOpenReadPauseMs = 100;
constexpr int kRewriteAttemptLimit = 15;
constexpr int kWriteFailureStatus = -55555;
constexpr int64_t kRestoreWithRequester = 2;
// Lines that cannot be read are traced up to this many a load, then only counted.
constexpr int32_t kTracedUnreadable = 100;

// Text written to a descriptor through env in pieces of kPieceBytes at most.
class FdPieces {
 public:
  FdPieces(qb::platform::Env& env, int fd) : m_env(env), m_fd(fd) { m_piece.reserve(kPieceBytes); }
  void Append(std::string_view text) {
    if (m_piece.size() + text.size() > kPieceBytes) Send();
    m_piece.append(text);
  }
  // Sends what is left; false when any write failed.
  bool Finish() {
    Send();
    return m_written;
  }

 private:
  void Send() {
    m_written = m_written && m_env.WriteAll(m_fd, m_piece.data(), m_piece.size());
    m_piece.clear();
  }

  qb::platform::Env& m_env;
  int m_fd;
  std::string m_piece;
  bool m_written = true;
};


// The name of the file whose line cannot be read, when the line still shows a restore
// request: it reads as far as a restore flag other than 0.
bool RestoreOfUnreadableLine(std::string_view line, std::string& name) {
  CCatalogTokenizer tokens(line);
  std::string_view field;
  if (tokens.Next(field) != CCatalogTokenizer::kField) return false;
  name = CLineText::Decode(field);
  if (!IsComponentName(name)) return false;
  int64_t value = 0;
  auto number = [&](int64_t& out) {
    return tokens.Next(field) == CCatalogTokenizer::kField &&
           CCatalogText::ParseNumber(field, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max(), out);
  };
  // Status, deleted flags and backed-up size; the history with its count; five more fields.
  int64_t count = 0;
  if (!number(value) || !number(value) || !number(value) || !number(count) || count < 0 ||
      count > kMaxHistoryEntries) {
    return false;
  }
  for (int64_t i = 0; i < count * 3 + 5; ++i) {
    if (!number(value)) return false;
  }
  // The owners and uids of the versions, then the restore flag.
  do {
    if (tokens.Next(field) != CCatalogTokenizer::kField) return false;
  } while (field.front() == '~' || field.front() == '#');
  return CCatalogText::ParseNumber(field, 1, std::numeric_limits<int32_t>::max(), value);
}

// Appends the full paths of the files under dir that hold a restore request.
void CollectRestores(const CFileItem* dir, std::vector<std::string>& paths) {
  for (const auto& child : dir->GetChildren()) {
    if (child->IsDirectory()) {
      CollectRestores(child.get(), paths);
    } else if (child->IsRestore()) {
      paths.push_back(child->GetFullPath());
    }
  }
}

// Reads a recorded owner ("uid", then ",gid,reach,version" when those were recorded) into
// entry; false, and the entry left unrecorded, when the record does not read.
bool ReadRecordedOwner(std::string_view text, CFileItemHistoryEntry& entry) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  std::string_view parts[4];
  size_t n = 0;
  for (; n < 4 && !text.empty(); ++n) {
    const size_t comma = text.find(',');
    parts[n] = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  int64_t uid = -1, gid = -1, reach = -1, version = 0;
  const bool read = (n == 1 || n == 4) && text.empty() && CCatalogText::ParseNumber(parts[0], 0, kInt32Max, uid) &&
                    (n == 1 || (CCatalogText::ParseNumber(parts[1], -1, kInt32Max, gid) &&
                                CCatalogText::ParseNumber(parts[2], -1, 1, reach) &&
                                CCatalogText::ParseNumber(parts[3], 0, kInt64Max, version)));
  if (!read) return false;
  entry.m_nOwnerUid = static_cast<int32_t>(uid);
  entry.m_nOwnerGid = static_cast<int32_t>(gid);
  entry.m_nOthersReach = static_cast<int32_t>(reach);
  entry.m_nVersion = version;
  return true;
}

}  // namespace

void CFileList::AppendItem(CCatalogSaveStream& out, CFileItem* item) {
  if (item->IsDirectory()) {
    std::string name;
    CLineText::AppendEncoded(name, item->Text());
    out.Append("<\r\n");
    out.Append(name);
    out.Append("\r\n");
    for (const auto& child : item->GetChildren()) AppendItem(out, child.get());
    out.Append(">\r\n");
    return;
  }
  std::string& line = out.Scratch();
  line.clear();
  item->AppendLine(line);
  item->AppendRestoreFields(line);
  line.append("\r\n");
  out.Append(line);
  item->m_bLineChanged = false;
}

std::vector<int> CFileList::WriteCopies(const std::vector<std::string>& paths) {
  return WriteCopiesWith(paths, [this](CCatalogSaveStream& out) {
    std::string version;
    CCatalogText::AppendDecimal(version, kCatalogVersion);
    out.Append(kBom);
    out.Append(version);
    out.Append("\r\n");
    if (m_pRoot) {
      for (const auto& child : m_pRoot->GetChildren()) AppendItem(out, child.get());
    }
    return true;
  });
}

std::vector<int> CFileList::WriteCopiesWith(const std::vector<std::string>& paths,
                                            const std::function<bool(CCatalogSaveStream&)>& body) {
  CCatalogSaveStream::Copies copies;
  for (const std::string& path : paths) {
    CCatalogSaveStream::Copy& copy = copies.emplace_back(m_env, path);
    for (int attempt = 1; !copy.writer.Open(copy.path, 0600); ++attempt) {
      copy.error = errno;
      m_clock.SleepMs(kOpenWritePauseMs);
      if (attempt >= kOpenWriteAttempts) {
        tbdprintf(TB_ERROR, "CFileList::WriteFlushFile() ERROR OPENING SAVE FILE %s.~tmp err=%d\n",
                  copy.path.c_str(), copy.error);
        copy.status = kCatalogTempOpenFailed;
        break;
      }
    }
  }

  CCatalogSaveStream out(copies);
  if (body(out)) {
    out.Send();
  } else {
    // Nothing is put in place of a copy when its text could not be made whole.
    for (CCatalogSaveStream::Copy& copy : copies) {
      if (copy.status == 0) copy.status = kCatalogWriteFailed;
    }
  }

  std::vector<int> results;
  for (CCatalogSaveStream::Copy& copy : copies) {
    if (copy.status == 0 && !copy.writer.Commit()) {
      copy.error = errno;
      copy.status = copy.writer.FailedStep() == qb::platform::AtomicWriteStep::kRename
                        ? kCatalogMoveFailed
                        : kCatalogWriteFailed;
    }
    if (copy.status == kCatalogWriteFailed) {
      tbdprintf(TB_ERROR, "CFileList::WriteFlushFile() EXCEPTION CAUGHT saving %s.~tmp\n", copy.path.c_str());
      tbdprintf(TB_ERROR, "CFileList::WriteFlushFile() ERROR OPENING SAVE FILE %s.~tmp err=%d\n",
                copy.path.c_str(), kWriteFailureStatus);
    } else if (copy.status == kCatalogMoveFailed) {
      tbdprintf(TB_ERROR,
                "CFileList::WriteFlushFile() ERROR calling MoveFileEx() %s.~tmp to %s GetLastError()=%d\n",
                copy.path.c_str(), copy.path.c_str(), copy.error);
    }
    results.push_back(copy.status);
  }
  return results;
}

void CFileList::AppendItemUnder(const std::function<void(std::string_view)>& out, CFileItem* item,
                                const std::string& path, const std::string& folder, const FolderFilter& mayEnter,
                                const NextTimeShown& nextTime) {
  if (!item->IsDirectory()) {
    const std::string own = path + item->GetName();
    if (own.starts_with(folder)) {
      std::string line;
      const int64_t next = item->GetNextBackupTime();
      item->AppendLine(line, nextTime ? nextTime(own, next) : next);
      item->AppendRestoreFields(line);
      line.append("\r\n");
      out(line);
    }
    return;
  }
  const std::string own = path + item->GetName();
  if (!folder.starts_with(own) && !own.starts_with(folder)) return;
  std::string name;
  CLineText::AppendEncoded(name, item->Text());
  out("<\r\n");
  out(name);
  out("\r\n");
  const bool under = own.starts_with(folder);
  if (!under || !mayEnter || mayEnter(own)) {
    for (const auto& child : item->GetChildren()) AppendItemUnder(out, child.get(), own, folder, mayEnter, nextTime);
    if (under) AppendUnreadable(out, item);
  }
  out(">\r\n");
}

void CFileList::AppendUnreadable(const std::function<void(std::string_view)>& out, CFileItem* dir) {
  const CFileItem::Folder* folder = dir->FindFolder();
  if (!folder) return;
  for (const std::string& piece : folder->unreadable) {
    out(piece);
    out("\r\n");
  }
}

int CFileList::WriteCopyUnder(int fd, const std::string& folder, const FolderFilter& mayEnter,
                              const NextTimeShown& nextTime) {
  CTBCritSec hold(m_lock);
  FdPieces pieces(m_env, fd);
  auto out = [&](std::string_view text) { pieces.Append(text); };
  out(kBom);
  std::string version;
  CCatalogText::AppendDecimal(version, kCatalogVersion);
  out(version);
  out("\r\n");
  if (m_pRoot) {
    for (const auto& child : m_pRoot->GetChildren()) {
      AppendItemUnder(out, child.get(), "", folder, mayEnter, nextTime);
    }
    if (folder == "/" && (!mayEnter || mayEnter(folder))) AppendUnreadable(out, m_pRoot.get());
  }
  return pieces.Finish() ? 0 : kCatalogWriteFailed;
}

int CFileList::WriteFileCopyUnder(int fromFd, int fd, const std::string& folder, const FolderFilter& mayEnter,
                                  qb::platform::Env& env) {
  CLineSource lines(env, fromFd);
  if (!TakeVersionLine(lines)) return lines.Failed() ? kCatalogOpenFailed : kCatalogVersionMismatch;
  std::string_view line;
  bool ended = true;
  FdPieces pieces(env, fd);
  auto out = [&](std::string_view text) {
    pieces.Append(text);
    pieces.Append("\r\n");
  };
  pieces.Append(kBom);
  std::string versionLine;
  CCatalogText::AppendDecimal(versionLine, kCatalogVersion);
  out(versionLine);
  // The folders open at the current line: each one's path and whether it lies under folder.
  struct Open {
    std::string path;
    bool under;
  };
  std::vector<Open> open;
  // The top's own lines that cannot be read go in only when the whole tree does.
  int rootShown = -1;
  auto showRoot = [&] {
    if (rootShown < 0) rootShown = folder == "/" && (!mayEnter || mayEnter(folder)) ? 1 : 0;
    return rootShown == 1;
  };
  auto shown = [&] { return open.empty() ? showRoot() : open.back().under; };
  // Passes over the rest of a folder's block (its "<" and name read); keep adds its lines,
  // after what first holds, as one piece.
  auto skipBlock = [&](std::string* keep) {
    for (int depth = 1; depth > 0 && lines.Next(line, ended);) {
      if (keep) keep->append("\r\n").append(line);
      if (line == ">") {
        --depth;
      } else if (line == "<") {
        ++depth;
        if (!lines.Next(line, ended)) break;
        if (keep) keep->append("\r\n").append(line);
      }
    }
  };
  while (lines.Next(line, ended)) {
    if (line.empty()) continue;
    if (line == "<") {
      if (!lines.Next(line, ended)) {
        if (shown()) out("<");
        break;
      }
      const std::string name = CLineText::Decode(line);
      if (name.find('\0') != std::string::npos || !IsDirectoryName(name, open.empty())) {
        // The folder's whole block cannot be read: it stands as it stood where its folder is
        // shown.
        std::string block = "<\r\n" + std::string(line);
        const bool keep = shown();
        skipBlock(keep ? &block : nullptr);
        if (keep) out(block);
        continue;
      }
      const std::string own = (open.empty() ? std::string() : open.back().path) + name;
      if (!folder.starts_with(own) && !own.starts_with(folder)) {
        skipBlock(nullptr);
        continue;
      }
      out("<");
      out(line);
      const bool under = own.starts_with(folder);
      if (under && mayEnter && !mayEnter(own)) {
        skipBlock(nullptr);
        out(">");
        continue;
      }
      open.push_back({own, under});
    } else if (line == ">") {
      if (open.empty()) {
        if (showRoot()) out(line);
        continue;
      }
      out(line);
      open.pop_back();
    } else if (shown()) {
      out(line);
    }
  }
  if (lines.Failed()) return kCatalogOpenFailed;
  // A file cut short inside folders: the copy closes them.
  for (; !open.empty(); open.pop_back()) out(">");
  return pieces.Finish() ? 0 : kCatalogWriteFailed;
}

int CFileList::WriteFlushFile(const std::string& path) {
  CTBCritSec hold(m_lock);
  return WriteCopies({path}).front();
}

int CFileList::Flush(const char* path, bool onlyIfDirty, bool thirdCopy) {
  CTBCritSec hold(m_lock);
  if (onlyIfDirty && !IsDirty()) return 0;
  if (path) m_strSavePath = path;
  if (m_strSavePath.empty()) return kCatalogNoSavePath;
  if (m_window.IsWindowed()) {
    const int status = m_window.PassFile(nullptr, nullptr, thirdCopy);
    m_bDirty = status != 0;
    return status;
  }

  std::vector<std::string> paths{m_strSavePath, m_strSavePath + "2"};
  if (thirdCopy) paths.push_back(m_strSavePath + "3");
  std::vector<int> results = WriteCopies(paths);

  int& first = results.front();
  if (first != 0 && m_nDeleteAttempts >= kRewriteAttemptLimit) {
    tbdprintf(TB_INFO, "CFileList::Flush() FAILED status=%d (Delete Retries Exceeded) writing second copy anyway...\n",
              first);
  } else if (first != 0) {
    tbdprintf(TB_INFO, "CFileList::Flush() FAILED on first file.  Attempting CFileStatus...\n");
    CFileStatus status;
    if (GetFileStatusLong(m_env, m_strSavePath, status)) {
      tbdprintf(TB_INFO, "CFileList::Flush() CFileStatus SUCCEEDED attrib=0x%x...\n",
                static_cast<unsigned>(status.m_attribute));
    } else {
      tbdprintf(TB_INFO, "CFileList::Flush() CFileStatus FAILED...\n");
    }
    // The copy is never deleted first: the rename replaces it, and until a new copy is
    // complete the old one is the only good one.
    tbdprintf(TB_INFO, "CFileList::Flush() attempting rewrite of %s...\n", m_strSavePath.c_str());
    first = WriteCopies({m_strSavePath}).front();
    if (first != 0) {
      tbdprintf(TB_INFO, "CFileList::Flush() FAILED status=%d writing second copy anyway...\n", first);
    }
    ++m_nDeleteAttempts;
  }
  int result = 0;
  for (int status : results) {
    if (result == 0) result = status;
  }
  m_bDirty = result != 0;
  return result;
}

CFileItem* CFileList::FindReadSibling(CFileItem* dir, std::string_view name, std::vector<uint32_t>& siblings) {
  if (dir->HasChildIndex()) return dir->FindChildNamed(name);
  const uint32_t hash = CChildIndex::Hash(name);
  // The names are compared only when their hashes are.
  for (uint32_t seen : siblings) {
    if (seen != hash) continue;
    if (CFileItem* found = dir->FindChildNamed(name)) return found;
  }
  siblings.push_back(hash);
  return nullptr;
}

bool CFileList::ParseFileLine(std::string_view line, CFileItem* dir, std::vector<uint32_t>& siblings,
                              Stats& stats, int64_t now, CFileItem::RestoreShares& shares, bool& badUid) {
  badUid = false;
  if (line.front() == '|') return false;
  CCatalogTokenizer tokens(line);
  std::string_view field;
  tokens.Next(field);
  std::string unescaped;
  std::string_view name = field;
  if (field.find('%') != std::string_view::npos) {
    unescaped = CLineText::Decode(field);
    name = unescaped;
  }
  if (!IsComponentName(name)) return false;
  CFileItem* const first = FindReadSibling(dir, name, siblings);

  constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kSizeMin = -1;  // -1: size unknown
  // Fields that a line may leave out at its end read as 0; the first three may not be
  // missing. A field that is present must be a number in its field's range.
  bool ended = false;
  bool valid = true;
  auto optional = [&](int64_t low, int64_t high) -> int64_t {
    if (ended) return 0;
    int64_t value = 0;
    if (tokens.Next(field) != CCatalogTokenizer::kField) {
      ended = true;
    } else if (!CCatalogText::ParseNumber(field, low, high, value)) {
      valid = false;
    }
    return value;
  };
  auto required = [&](int64_t low, int64_t high, int64_t& value) {
    if (ended || tokens.Next(field) != CCatalogTokenizer::kField) return false;
    return CCatalogText::ParseNumber(field, low, high, value);
  };
  int64_t status = 0, deleted = 0, backedUp = 0;
  if (!required(kInt32Min, kInt32Max, status) || !required(kInt32Min, kInt32Max, deleted) ||
      !required(kSizeMin, kInt64Max, backedUp)) {
    return false;
  }
  const int64_t count = optional(0, kMaxHistoryEntries);
  if (!valid) return false;
  CFileItemHistoryEntry history[kMaxHistoryEntries];
  for (int64_t i = 0; i < count; ++i) {
    int64_t size = 0, time = 0, attributes = 0;
    if (!required(kSizeMin, kInt64Max, size) || !required(kInt64Min, kInt64Max, time) ||
        !required(kInt32Min, kInt32Max, attributes)) {
      return false;
    }
    history[i] = CFileItemHistoryEntry{size, time, static_cast<int32_t>(attributes)};
  }
  const int64_t inProgress = optional(kInt32Min, kInt32Max);
  const int64_t lastTime = optional(kInt64Min, kInt64Max);
  const int64_t failCode = optional(kInt32Min, kInt32Max);
  const int64_t nativeError = optional(kInt32Min, kInt32Max);
  const int64_t nextTime = optional(kInt64Min, kInt64Max);
  // Each version's owner, "~" and the escaped name; then the restore flag.
  std::vector<std::string> owners;
  size_t recorded = 0;
  int64_t restore = 0;
  size_t restoreAt = line.size();  // where the restore fields begin
  while (!ended) {
    restoreAt = line.size() - tokens.Rest().size();
    if (tokens.Next(field) != CCatalogTokenizer::kField) {
      ended = true;
    } else if (field.front() == '~') {
      if (owners.size() < static_cast<size_t>(count)) owners.push_back(CLineText::Decode(field.substr(1)));
      continue;
    } else if (field.front() == '#') {
      // "#uid", then ",gid,reach,version" when those were recorded; a record that does not
      // read is no record, and the caller traces it.
      CFileItemHistoryEntry unused;
      const bool kept = ++recorded < static_cast<size_t>(count);
      if (!ReadRecordedOwner(field.substr(1), kept ? history[recorded] : unused) && field.size() > 1) badUid = true;
      continue;
    } else if (!CCatalogText::ParseNumber(field, kInt32Min, kInt32Max, restore)) {
      valid = false;
    }
    break;
  }
  int64_t restoreLastWriteTime = 0;
  if (restore != 0) restoreLastWriteTime = optional(kInt64Min, kInt64Max);
  // The requester's form: its uid, fallback folder, the target and the placed target.
  CRestoreRequester requester;
  std::string restoreTarget, restorePlaced;
  if (restore == 0) restoreAt = line.size();
  if (restore == kRestoreWithRequester && valid && !ended) {
    requester.uid = static_cast<int32_t>(optional(-1, kInt32Max));
    auto text = [&](std::string& out) {
      if (!ended && tokens.Next(field) == CCatalogTokenizer::kField) {
        out = CLineText::Decode(field);
      } else {
        ended = true;
      }
    };
    text(requester.folder);
    text(restoreTarget);
    text(restorePlaced);
    if (!requester.IsKnown() || restoreTarget.empty()) valid = false;
  } else if (restore != 0 && !ended) {
    restoreTarget = CLineText::Decode(tokens.Rest());
  }
  if (!valid) return false;

  CRefPtr<CFileItem> item = CFileItem::NewFile(line.substr(0, line.find('|')));
  CFileItem* file = item.get();
  file->StoreState(static_cast<int32_t>(status), static_cast<int32_t>(deleted));
  file->m_nBackedUpSize = backedUp;
  file->SetHistory(count == 0 ? 1 : static_cast<int32_t>(count), history);
  file->m_bInProgress = inProgress != 0;
  file->m_LastTime = lastTime;
  file->SetFailure(static_cast<int32_t>(failCode), static_cast<int32_t>(nativeError));
  file->m_NextBackupTime = nextTime;
  if (!owners.empty()) file->GetExtra().historyOwners = CFileItem::PackOwners(owners);
  if (restore != 0) {
    file->m_bRestore = true;
    CFileItem::RestoreRequest& request = file->GetRestore();
    request.lastWriteTime = restoreLastWriteTime;
    file->AssignRestore(request, requester, restoreTarget, shares);
    if (!restorePlaced.empty()) request.placed = std::make_unique<std::string>(std::move(restorePlaced));
  }
  // A line not in the form the fields make is written back as it was read, until it changes.
  while (restoreAt > 0 && restoreAt < line.size() && line[restoreAt - 1] == '|') --restoreAt;
  const std::string_view read = line.substr(0, restoreAt);
  thread_local std::string made;
  made.clear();
  file->AppendLine(made);
  if (made != read) file->GetExtra().readLine = std::make_unique<std::string>(read);
  if (first) {
    Count(stats, first, -1, now);
    first->MergeVersions(*file);
    Count(stats, first, 1, now);
    return true;
  }
  dir->AppendChild(std::move(item));
  Count(stats, file, 1, now);
  return true;
}

void CFileList::ParseTree(const std::function<bool(std::string_view&, bool&)>& nextLine, const std::string& path,
                          int64_t now, CopyRead& copy) {
  copy.root = CFileItem::NewForPath(std::string(), true, nullptr);
  CRefPtr<CFileItem>& root = copy.root;
  Stats& stats = copy.stats;
  int32_t& unreadable = copy.unreadable;
  unreadable = 0;
  std::vector<CFileItem*> open;  // the directories that enclose the current one
  CFileItem::RestoreShares shares;
  CFileItem* current = root.get();
  // The name hashes of the children of each open directory, the current one last.
  std::vector<std::vector<uint32_t>> siblings(1);
  std::string_view line;
  size_t lineNumber = 1;  // of the version line
  auto cutShort = [&](const char* where) {
    if (copy.cut) return;
    copy.cut = true;
    tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() %s is cut short %s line %zu\n", path.c_str(), where,
              lineNumber);
  };
  // A line without its line end is the last of a copy cut short.
  auto next = [&](std::string_view& text) {
    bool ended = true;
    if (copy.cut || !nextLine(text, ended)) return false;
    ++lineNumber;
    if (!ended && text != ">" && !text.empty()) cutShort("inside");
    return true;
  };
  bool badUid = false;
  int32_t badUids = 0;  // lines whose uid cannot be read
  // A window keeps a file with a restore request while it has room; the names of the files it
  // leaves, per open directory, show a name that stands twice.
  std::vector<std::unordered_set<uint32_t>> left(1);
  auto window = [&](CFileItem* dir) {
    CFileItem* file = dir->GetChildren().back().get();
    const uint32_t hash = file->NameHash();
    if (left.back().contains(hash)) copy.twice = true;
    if (file->m_bRestore && copy.kept < copy.windowMax) {
      ++copy.kept;
      return;
    }
    if (file->m_bRestore) {
      ++copy.outsideWaiting;
      copy.outsideBytes += file->m_nSize;
      ++copy.outsideByRequester[file->GetRestoreRequester().uid];
    }
    left.back().insert(hash);
    dir->UnlinkChild(file);
  };
  // What cannot be read stays with the directory it stood in, as it stood.
  auto skip = [&](size_t firstLine, std::string piece) {
    if (++unreadable <= kTracedUnreadable) {
      tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() %s line %zu cannot be read, skipped: %s\n", path.c_str(),
                firstLine, piece.c_str());
    }
    current->GetFolder().unreadable.push_back(std::move(piece));
  };
  auto skipFileLine = [&](std::string_view text) {
    std::string name;
    if (!open.empty() && RestoreOfUnreadableLine(text, name)) {
      copy.lostRestores.push_back(current->GetFullPath() + name);
    }
    skip(lineNumber, std::string(text));
  };
  while (next(line)) {
    if (copy.cut) {
      // The line the cut runs through.
      skipFileLine(line);
      break;
    }
    if (line.empty()) continue;
    if (line == "<") {
      const size_t first = lineNumber;
      std::string piece = "<";
      auto nextOfBlock = [&] {
        if (!next(line)) return false;
        piece.append("\r\n").append(line);
        return true;
      };
      if (!nextOfBlock()) {
        cutShort("after");
        skip(first, std::move(piece));
        break;
      }
      const std::string name = CLineText::Decode(line);
      if (copy.cut || name.find('\0') != std::string::npos || !IsDirectoryName(name, open.empty())) {
        // The folder's whole block goes: nothing in it has a place.
        for (int depth = 1; depth > 0 && !copy.cut;) {
          if (!nextOfBlock()) {
            cutShort("after");
            break;
          }
          if (line == ">") {
            --depth;
          } else if (line == "<") {
            if (!nextOfBlock()) {
              cutShort("after");
              break;
            }
            ++depth;
          }
        }
        skip(first, std::move(piece));
        continue;
      }
      // A folder listed twice is one folder.
      CFileItem* dir = current->FindChildDir(name);
      if (!dir) {
        if (!current->HasChildIndex()) siblings.back().push_back(CChildIndex::Hash(name));
        CRefPtr<CFileItem> added = CFileItem::NewDirectory(name);
        dir = added.get();
        current->AppendChild(std::move(added));
      }
      open.push_back(current);
      current = dir;
      left.emplace_back();
      siblings.emplace_back();
      for (const auto& child : dir->GetChildren()) siblings.back().push_back(child->NameHash());
    } else if (line == ">") {
      if (open.empty()) {
        skip(lineNumber, std::string(line));
        continue;
      }
      current->GetFolder().children.shrink_to_fit();
      current = open.back();
      open.pop_back();
      left.pop_back();
      siblings.pop_back();
    } else {
      const size_t before = open.empty() ? 0 : current->GetChildren().size();
      if (open.empty() || line.find('\0') != std::string_view::npos ||
          !ParseFileLine(line, current, siblings.back(), stats, now, shares, badUid)) {
        skipFileLine(line);
        continue;
      }
      if (badUid && ++badUids <= kTracedUnreadable) {
        tbdprintf(TB_ERROR,
                  "CFileList::ReallyLoadFromFile() %s line %zu holds a uid that cannot be read, taken as none: %s\n",
                  path.c_str(), lineNumber, std::string(line).c_str());
      }
      if (copy.windowMax > 0 && current->GetChildren().size() > before) window(current);
    }
  }
  // A directory left open means the copy was cut short too, after a line: what followed is
  // one entry that cannot be read.
  if (!open.empty() && !copy.cut) {
    cutShort("inside a folder after");
    ++unreadable;
  }
  if (copy.cut) copy.cutFolder = current == root.get() ? std::string("/") : current->GetFullPath();
}

int CFileList::ReadCopy(const std::string& path, CopyRead& copy) {
  CTBCritSec hold(m_lock);
  if (!IsPlainFile(m_env, path)) {
    tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() %s File does not exist - returning -1 \n", path.c_str());
    return kCatalogNotFound;
  }
  qb::platform::FileHandle file;
  for (int attempt = 1;; ++attempt) {
    file = m_env.OpenFile(path, O_RDONLY | O_NOFOLLOW);
    if (file.IsOpen()) break;
    const int err = errno;
    m_clock.SleepMs(kOpenReadPauseMs);
    if (attempt >= kOpenReadAttempts) {
      tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() ERROR OPENING SAVE FILE %s err=%d\n",
                path.c_str(), err);
      return kCatalogOpenFailed;
    }
  }
  CLineSource lines(m_env, file.Get());
  if (!TakeVersionLine(lines)) {
    tbdprintf(TB_ERROR,
              "CFileList::ReallyLoadFromFile() %s version does NOT MATCH! (hosed file?) returning -232 \n",
              path.c_str());
    return kCatalogVersionMismatch;
  }
  // A copy cut inside its version line holds nothing more.
  ParseTree([&](std::string_view& line, bool& lineEnded) { return lines.Next(line, lineEnded); }, path,
            m_clock.NowSeconds(), copy);
  if (lines.Failed()) {
    tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() ERROR OPENING SAVE FILE %s err=%d\n", path.c_str(), errno);
    return kCatalogOpenFailed;
  }
  if (copy.unreadable > 0) {
    tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() %s: %d entries could not be read and were skipped\n",
              path.c_str(), copy.unreadable);
  }
  return 0;
}

void CFileList::Adopt(CopyRead& copy) {
  ReleaseTree();
  m_pRoot = std::move(copy.root);
  m_stats = copy.stats;
  m_window.SetOutside(copy.outsideWaiting, copy.outsideBytes, std::move(copy.outsideByRequester));
  m_nUnreadable = copy.unreadable;
  m_bDueTimesUnchecked = true;
  // Deletion notices that were due when the copy was written are due again.
  m_bDeletedPending = false;
  m_bRuleDeletedPending = false;
  ForEachFile([&](CFileItem* file) {
    const int32_t flags = file->DeletedValue();
    if ((flags & kDeletedByRules) != 0) {
      m_bRuleDeletedPending = true;
    } else if (flags != 0) {
      m_bDeletedPending = true;
    }
  });
}

int CFileList::ReallyLoadFromFile(const std::string& path) {
  CTBCritSec hold(m_lock);
  CopyRead copy;
  const int result = ReadCopy(path, copy);
  if (result != 0) return result;
  std::vector<std::string> lost = std::move(copy.lostRestores);
  Adopt(copy);
  m_droppedRestores.clear();
  NoteDroppedRestores(path, lost, copy.cut, copy.cutFolder);
  return 0;
}

void CFileList::NoteDroppedRestores(const std::string& path, const std::vector<std::string>& lost, bool cut,
                                    const std::string& cutFolder) {
  for (const std::string& file : lost) {
    if (FindItem(file) ||
        std::find(m_droppedRestores.begin(), m_droppedRestores.end(), file) != m_droppedRestores.end()) {
      continue;
    }
    tbdprintf(TB_ERROR, "CFileList::LoadFromFile() %s: the restore of %s is lost\n", path.c_str(), file.c_str());
    m_droppedRestores.push_back(file);
  }
  std::vector<std::string> kept;
  if (m_pRoot) CollectRestores(m_pRoot.get(), kept);
  // What followed the cut may have asked for restores too.
  if (cut && (!kept.empty() || !m_droppedRestores.empty())) {
    tbdprintf(TB_ERROR, "CFileList::LoadFromFile() %s: the restores after the cut in %s are lost\n", path.c_str(),
              cutFolder.c_str());
    m_droppedRestores.push_back(cutFolder);
  }
}

int32_t CFileList::GetUnreadableCount() {
  CTBCritSec hold(m_lock);
  return m_nUnreadable;
}

std::vector<std::string> CFileList::TakeDroppedRestores() {
  CTBCritSec hold(m_lock);
  return std::exchange(m_droppedRestores, {});
}

int CFileList::LoadFromFile(const std::string& path, bool noFallback) {
  CTBCritSec hold(m_lock);
  m_strSavePath = path;
  m_bDirty = false;
  m_window.Close();
  m_droppedRestores.clear();
  if (!noFallback && !IsPlainFile(m_env, path) && !IsPlainFile(m_env, path + "2") && !IsPlainFile(m_env, path + "3")) {
    // None of the copies was ever written: a first start, nothing gone wrong.
    tbdprintf(TB_INFO, "CFileList::LoadFromFile() no catalogue at %s yet (a first start): starting empty\n",
              path.c_str());
    if (!m_pRoot) NewRoot();
    return kCatalogNotFound;
  }
  const std::string names[] = {path, path + "2", path + "3"};
  const char* const ordinals[] = {"1st", "2nd", "3rd"};
  CopyRead copies[3];
  int results[3] = {kCatalogNotFound, kCatalogNotFound, kCatalogNotFound};
  auto whole = [&](int i) { return results[i] == 0 && !copies[i].cut && copies[i].unreadable == 0; };
  int read = 1;
  copies[0].windowMax = m_window.Max();
  results[0] = ReadCopy(path, copies[0]);
  if (m_window.Max() > 0 && results[0] == 0) {
    if (whole(0) && !copies[0].twice) {
      Adopt(copies[0]);
      m_window.Open(path);
      m_clockHigh = std::max(m_clockHigh, m_clock.ModifiedSeconds(path));
      return 0;
    }
    // What a copy that is not whole, or that holds a name twice, keeps is decided over the
    // whole tree.
    tbdprintf(TB_INFO, "CFileList::LoadFromFile() %s is read whole, not a window at a time\n", path.c_str());
    copies[0] = CopyRead{};
    results[0] = ReadCopy(path, copies[0]);
  }
  if (!noFallback && !whole(0)) {
    if (results[0] != 0) {
      tbdprintf(TB_INFO, "CFileList::LoadFromFile() FAILED reading 1st copy path=%s - error=%d trying backup...\n",
                path.c_str(), results[0]);
    } else {
      tbdprintf(TB_INFO,
                "CFileList::LoadFromFile() 1st copy path=%s is damaged (%d entries skipped%s) - reading the "
                "others...\n",
                path.c_str(), copies[0].unreadable, copies[0].cut ? ", cut short" : "");
    }
    // The third copy is read while no whole copy was.
    for (; read < 3 && !whole(read - 1); ++read) {
      results[read] = ReadCopy(names[read], copies[read]);
      tbdprintf(TB_INFO, "CFileList::LoadFromFile() reading %s copy %s code=%d path=%s...\n", ordinals[read],
                results[read] == 0 ? "SUCCESS" : "FAILURE", results[read], names[read].c_str());
    }
  }
  // The copy that yields most files; a whole one before a cut one, then the earlier.
  int taken = -1;
  for (int i = 0; i < read; ++i) {
    if (results[i] != 0) continue;
    if (taken < 0 || copies[i].Files() > copies[taken].Files() ||
        (copies[i].Files() == copies[taken].Files() && copies[taken].cut && !copies[i].cut)) {
      taken = i;
    }
  }
  if (taken < 0) {
    // A catalogue emptied by Kill gets a root back even when nothing could be read.
    if (!m_pRoot) NewRoot();
    return results[read - 1];
  }
  CopyRead& chosen = copies[taken];
  const bool cut = chosen.cut;
  const std::string cutFolder = chosen.cutFolder;
  std::vector<std::string> lost = std::move(chosen.lostRestores);
  Adopt(chosen);
  // Its times were set under the clock it was saved by.
  m_clockHigh = std::max(m_clockHigh, m_clock.ModifiedSeconds(names[taken]));
  if (taken > 0 || cut) {
    tbdprintf(TB_INFO, "CFileList::LoadFromFile() taking the %s copy (%d files)\n", ordinals[taken], m_stats.files);
  }
  // The requests of the copies not taken are lost where the copy taken holds no such file.
  for (int i = 0; i < read; ++i) {
    if (i == taken || results[i] != 0) continue;
    CollectRestores(copies[i].root.get(), lost);
    lost.insert(lost.end(), copies[i].lostRestores.begin(), copies[i].lostRestores.end());
  }
  NoteDroppedRestores(path, lost, cut, cutFolder);
  // The other copies are brought in line with the one taken.
  bool othersRead = false;
  for (int i = 0; i < read; ++i) othersRead = othersRead || (i != taken && results[i] == 0);
  if (!noFallback && (taken > 0 || (cut && othersRead))) {
    tbdprintf(TB_INFO, "CFileList::LoadFromFile() calling Flush() to re-save all copies... \n");
    Flush(nullptr, false, false);
  }
  return 0;
}
