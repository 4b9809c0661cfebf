// The catalogue file.
//
// UTF-8 with a byte-order mark; every line ends with CR LF (LF alone is read too):
//   "101"                      the version line
//   "<" / name / ... / ">"     a directory: its name ("/" at the top, else one component
//                              followed by "/"), its children, the closing bracket
//   name|status|deleted|backedUpSize|n{|size|modTime|attributes}*n
//       |inProgress|lastTime|failCode|nativeError|nextBackupTime[|1|restoreVersion|target]
//                              a file; the restore part only while a restore is requested
// Names and restore targets are escaped (see CCatalogText). A file's line is cached and
// written back as it was read until one of its fields changes.
#include <cerrno>

#include "catalog/CCatalogText.h"
#include "catalog/CFileList.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "trace/Trace.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr int kOpenWriteAttempts = 11;
constexpr uint32_t kOpenWritePauseMs = 50;
constexpr int kOpenReadAttempts = 40;
constexpr uint32_t kOpenReadPauseMs = 100;
constexpr int kDeleteAttemptLimit = 15;
constexpr int kWriteFailureStatus = -55555;

// The next line of data from pos without its line end; false at the end of the data.
bool NextLine(std::string_view data, size_t& pos, std::string_view& line) {
  if (pos >= data.size()) return false;
  size_t end = data.find('\n', pos);
  const size_t next = end == std::string_view::npos ? data.size() : end + 1;
  if (end == std::string_view::npos) end = data.size();
  line = data.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = next;
  return true;
}

// A name that a path component can have: not empty, no "/", not "." or "..".
bool IsComponentName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// A directory line: "/" at the top of the tree, below it one component followed by "/".
bool IsDirectoryName(std::string_view name, bool top) {
  if (top) return name == "/";
  return name.size() >= 2 && name.back() == '/' && IsComponentName(name.substr(0, name.size() - 1));
}

}  // namespace

void CFileList::AppendItem(std::string& out, CFileItem* item) {
  if (item->IsDirectory()) {
    out += "<\r\n";
    CCatalogText::AppendEscaped(out, item->m_text.get());
    out += "\r\n";
    for (const auto& child : item->GetChildren()) AppendItem(out, child.get());
    out += ">\r\n";
    return;
  }
  out += item->GetLine();
  out += "\r\n";
  item->m_bLineChanged = false;
}

void CFileList::BuildSaveText(std::string& out) {
  out.clear();
  out.reserve(m_nLastSaveBytes + 4096);
  out += kBom;
  CCatalogText::AppendDecimal(out, kCatalogVersion);
  out += "\r\n";
  if (m_pRoot) {
    for (const auto& child : m_pRoot->GetChildren()) AppendItem(out, child.get());
  }
  m_nLastSaveBytes = out.size();
}

int CFileList::WriteCopy(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".~tmp";
  for (int attempt = 1;; ++attempt) {
    qb::platform::AtomicWriteStep step;
    if (qb::platform::WriteFileAtomic(path, text, 0600, &step)) return 0;
    const int err = errno;
    switch (step) {
      case qb::platform::AtomicWriteStep::kOpen:
        m_clock.SleepMs(kOpenWritePauseMs);
        if (attempt < kOpenWriteAttempts) continue;
        tbdprintf(TB_ERROR, "CFileList::WriteFlushFile() ERROR OPENING SAVE FILE %s err=%d\n",
                  tmp.c_str(), err);
        return kCatalogTempOpenFailed;
      case qb::platform::AtomicWriteStep::kWrite:
        tbdprintf(TB_ERROR, "CFileList::WriteFlushFile() EXCEPTION CAUGHT saving %s\n", tmp.c_str());
        tbdprintf(TB_ERROR, "CFileList::WriteFlushFile() ERROR OPENING SAVE FILE %s err=%d\n",
                  tmp.c_str(), kWriteFailureStatus);
        return kCatalogWriteFailed;
      default:
        tbdprintf(TB_ERROR,
                  "CFileList::WriteFlushFile() ERROR calling MoveFileEx() %s to %s GetLastError()=%d\n",
                  tmp.c_str(), path.c_str(), err);
        return kCatalogMoveFailed;
    }
  }
}

int CFileList::WriteFlushFile(const std::string& path) {
  CTBCritSec hold(m_lock);
  std::string text;
  BuildSaveText(text);
  return WriteCopy(path, text);
}

int CFileList::Flush(const char* path, bool onlyIfDirty, bool thirdCopy) {
  CTBCritSec hold(m_lock);
  if (onlyIfDirty && !IsDirty()) return 0;
  if (path) m_strSavePath = path;
  if (m_strSavePath.empty()) return kCatalogNoSavePath;
  std::string text;
  BuildSaveText(text);

  int first = WriteCopy(m_strSavePath, text);
  if (first != 0 && m_nDeleteAttempts >= kDeleteAttemptLimit) {
    tbdprintf(TB_INFO, "CFileList::Flush() FAILED status=%d (Delete Retries Exceeded) writing second copy anyway...\n",
              first);
  } else if (first != 0) {
    tbdprintf(TB_INFO, "CFileList::Flush() FAILED on first file.  Attempting CFileStatus...\n");
    CFileStatus status;
    if (GetFileStatusLong(m_strSavePath, status)) {
      tbdprintf(TB_INFO, "CFileList::Flush() CFileStatus SUCCEEDED attrib=0x%x...\n",
                static_cast<unsigned>(status.m_attribute));
    } else {
      tbdprintf(TB_INFO, "CFileList::Flush() CFileStatus FAILED...\n");
    }
    tbdprintf(TB_INFO, "CFileList::Flush() attempting to delete %s\n", m_strSavePath.c_str());
    if (DeleteFileLong(m_strSavePath)) {
      tbdprintf(TB_INFO, "CFileList::Flush() DeleteFile SUCCESS - attempting rewrite... \n");
      first = WriteCopy(m_strSavePath, text);
      if (first != 0) {
        tbdprintf(TB_INFO, "CFileList::Flush() FAILED status=%d writing second copy anyway...\n", first);
      }
    } else {
      tbdprintf(TB_INFO, "CFileList::Flush() DeleteFile FAILED GetLastError()=%d\n", errno);
    }
    ++m_nDeleteAttempts;
  }
  const int second = WriteCopy(m_strSavePath + "2", text);
  const int third = thirdCopy ? WriteCopy(m_strSavePath + "3", text) : 0;
  const int result = first != 0 ? first : second != 0 ? second : third;
  m_bDirty = result != 0;
  return result;
}

bool CFileList::ParseFileLine(std::string_view line, CFileItem* dir, Stats& stats, int64_t now) {
  if (line.front() == '|') return false;
  CCatalogTokenizer tokens(line);
  std::string_view field;
  tokens.Next(field);
  if (!IsComponentName(CCatalogText::Unescape(field))) return false;

  // Fields that a line may leave out at its end read as 0; the first three may not be missing.
  bool ended = false;
  auto optional = [&]() -> int64_t {
    if (ended) return 0;
    if (tokens.Next(field) == CCatalogTokenizer::kField) return CCatalogText::ParseDecimal(field);
    ended = true;
    return 0;
  };
  auto required = [&](int64_t& value) {
    if (ended || tokens.Next(field) != CCatalogTokenizer::kField) return false;
    value = CCatalogText::ParseDecimal(field);
    return true;
  };
  int64_t status = 0, deleted = 0, backedUp = 0;
  if (!required(status) || !required(deleted) || !required(backedUp)) return false;
  const int64_t count = optional();
  if (count < 0 || count > kMaxHistoryEntries) return false;
  CFileItemHistoryEntry history[kMaxHistoryEntries];
  for (int64_t i = 0; i < count; ++i) {
    int64_t size = 0, time = 0, attributes = 0;
    if (!required(size) || !required(time) || !required(attributes)) return false;
    history[i] = CFileItemHistoryEntry{size, time, static_cast<int32_t>(attributes)};
  }
  const int64_t inProgress = optional();
  const int64_t lastTime = optional();
  const int64_t failCode = optional();
  const int64_t nativeError = optional();
  const int64_t nextTime = optional();
  const int64_t restore = optional();

  CRefPtr<CFileItem> item = CFileItem::NewFile(line);
  CFileItem* file = item.get();
  file->m_nStatus = static_cast<int32_t>(status);
  file->m_nDeletedFlags = static_cast<int32_t>(deleted);
  file->m_nBackedUpSize = backedUp;
  file->SetHistory(count == 0 ? 1 : static_cast<int32_t>(count), history);
  file->m_bInProgress = inProgress != 0;
  file->m_LastTime = lastTime;
  file->SetFailure(static_cast<int32_t>(failCode), static_cast<int32_t>(nativeError));
  file->m_NextBackupTime = nextTime;
  if (restore != 0) {
    file->m_bRestore = true;
    file->GetExtra().restoreVersion = optional();
    if (!ended) file->m_pExtra->restoreTarget = CCatalogText::Unescape(tokens.Rest());
  }
  dir->AppendChild(std::move(item));
  Count(stats, file, 1, now);
  return true;
}

bool CFileList::ParseTree(std::string_view data, CRefPtr<CFileItem>& root, Stats& stats, int64_t now) {
  root.reset(new CFileItem);
  root->SetPath(std::string(), true, nullptr);
  std::vector<CFileItem*> open;  // the directories that enclose the current one
  CFileItem* current = root.get();
  size_t pos = 0;
  std::string_view line;
  while (NextLine(data, pos, line)) {
    if (line.find('\0') != std::string_view::npos) return false;
    if (line.empty()) continue;
    if (line == "<") {
      if (!NextLine(data, pos, line)) return false;
      const std::string name = CCatalogText::Unescape(line);
      if (!IsDirectoryName(name, open.empty())) return false;
      CRefPtr<CFileItem> dir = CFileItem::NewDirectory(name);
      CFileItem* next = dir.get();
      current->AppendChild(std::move(dir));
      open.push_back(current);
      current = next;
    } else if (line == ">") {
      if (open.empty()) return false;
      current->m_pExtra->children.shrink_to_fit();
      current = open.back();
      open.pop_back();
    } else if (open.empty() || !ParseFileLine(line, current, stats, now)) {
      return false;
    }
  }
  // A directory left open means the file was cut short.
  return open.empty();
}

int CFileList::ReallyLoadFromFile(const std::string& path) {
  CTBCritSec hold(m_lock);
  if (!IsPlainFile(path)) {
    tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() %s File does not exist - returning -1 \n", path.c_str());
    return kCatalogNotFound;
  }
  std::string data;
  for (int attempt = 1;; ++attempt) {
    if (qb::platform::ReadFileToString(path, data)) break;
    const int err = errno;
    m_clock.SleepMs(kOpenReadPauseMs);
    if (attempt >= kOpenReadAttempts) {
      tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() ERROR OPENING SAVE FILE %s err=%d\n",
                path.c_str(), err);
      return kCatalogOpenFailed;
    }
  }
  size_t pos = data.compare(0, kBom.size(), kBom) == 0 ? kBom.size() : 0;
  std::string_view first;
  if (!NextLine(data, pos, first) || CCatalogText::ParseDecimal(first) > kCatalogVersion) {
    tbdprintf(TB_ERROR,
              "CFileList::ReallyLoadFromFile() %s version does NOT MATCH! (hosed file?) returning -232 \n",
              path.c_str());
    return kCatalogVersionMismatch;
  }
  CRefPtr<CFileItem> root;
  Stats stats;
  const bool parsed = ParseTree(std::string_view(data).substr(pos), root, stats, m_clock.NowSeconds());
  ReleaseTree();
  if (!parsed) {
    tbdprintf(TB_ERROR, "CFileList::ReallyLoadFromFile() CAUGHT EXCEPTION !!!!\n");
    root.reset();
    NewRoot();
    m_stats = Stats();
    return kCatalogDamaged;
  }
  m_pRoot = std::move(root);
  m_stats = stats;
  return 0;
}

int CFileList::LoadFromFile(const std::string& path, bool noFallback) {
  CTBCritSec hold(m_lock);
  m_strSavePath = path;
  m_bDirty = false;
  int result = ReallyLoadFromFile(path);
  if (result != 0 && !noFallback) {
    tbdprintf(TB_INFO, "CFileList::LoadFromFile() FAILED reading 1st copy path=%s - error=%d trying backup...\n",
              path.c_str(), result);
    const std::string second = path + "2";
    result = ReallyLoadFromFile(second);
    tbdprintf(TB_INFO, "CFileList::LoadFromFile() reading 2nd copy %s code=%d path=%s...\n",
              result == 0 ? "SUCCESS" : "FAILURE", result, second.c_str());
    if (result != 0) {
      const std::string third = path + "3";
      result = ReallyLoadFromFile(third);
      tbdprintf(TB_INFO, "CFileList::LoadFromFile() reading 3rd copy %s code=%d path=%s...\n",
                result == 0 ? "SUCCESS" : "FAILURE", result, third.c_str());
    }
    if (result == 0) {
      tbdprintf(TB_INFO, "CFileList::LoadFromFile() calling Flush() to re-save all copies... \n");
      Flush(nullptr, false, false);
    }
  }
  // A catalogue emptied by Kill gets a root back even when nothing could be read.
  if (!m_pRoot) NewRoot();
  return result;
}
