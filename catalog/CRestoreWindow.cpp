// Its traces keep the name CFileList, which held this code before the window had a file of its own.
#include "catalog/CRestoreWindow.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "catalog/CCatalogText.h"
#include "catalog/CFileList.h"
#include "catalog/CatalogStream.h"
#include "common/CLineText.h"
#include "trace/Trace.h"

namespace {

// A windowed list's window grows to an eighth of the files waiting for restore, so that about
// eight passes take them all in, but holds at most kWindowCapFiles (some 320 bytes each, about
// 640 KiB, so that the window stays small beside the catalogue at any count).
constexpr int32_t kWindowPasses = 8;
constexpr int32_t kWindowCapFiles = 2048;

}  // namespace

void CRestoreWindow::SetMax(int32_t maxFiles) {
  assert(m_list.ListLockHeld());
  m_nWindowMax = maxFiles > 0 ? maxFiles : 0;
}

void CRestoreWindow::Close() {
  assert(m_list.ListLockHeld());
  m_bWindowed = false;
  m_unsavedChanges.clear();
  m_windowSourceId = {};
  m_nWindowHeadBytes = 0;
  m_windowHeadFolders.clear();
}

void CRestoreWindow::Open(const std::string& path) {
  assert(m_list.ListLockHeld());
  m_bWindowed = true;
  m_windowSource = path;
  m_nWindowFiles = m_nWindowMax;
  GrowWindow();
}

void CRestoreWindow::SetOutside(int32_t waiting, int64_t waitingBytes, std::map<int32_t, int32_t> byRequester) {
  assert(m_list.ListLockHeld());
  m_nOutsideWaiting = waiting;
  m_nOutsideWaitingBytes = waitingBytes;
  m_outsideByRequester = std::move(byRequester);
  m_nRestoredGone = 0;
}

int CRestoreWindow::PassFile(const std::function<void(CFileItem*)>& visit, std::function<void(CFileItem*)> again,
                              bool thirdCopy) {
  assert(m_list.ListLockHeld());
  // The window's files that visit saw.
  std::unordered_set<const CFileItem*> written;
  // A change the first copy does not hold yet is kept: the window's files hold it, and the
  // next pass makes it again on the files outside.
  auto keepUnsaved = [&] {
    if (visit) {
      m_list.ForEachListFile([&](CFileItem* file) {
        if (!written.contains(file)) visit(file);
      });
    }
    if (again) m_unsavedChanges.push_back(std::move(again));
  };
  qb::platform::Env& env = m_list.ListEnv();
  qb::platform::FileIdentity sourceId;
  const bool identified = env.GetFileIdentity(m_windowSource, sourceId);
  qb::platform::FileHandle source = env.OpenFile(m_windowSource, O_RDONLY | O_NOFOLLOW);
  if (!source.IsOpen()) {
    tbdprintf(TB_ERROR, "CFileList::PassFile() cannot read %s err=%d\n", m_windowSource.c_str(), errno);
    keepUnsaved();
    return kCatalogOpenFailed;
  }
  const std::string& savePath = m_list.ListSavePath();
  std::vector<std::string> paths{savePath, savePath + "2"};
  if (thirdCopy) paths.push_back(savePath + "3");
  // A pass that changes no file outside the window over the copy the last pass wrote reads
  // only what lies between the files it left as they stand: the copy's head, which holds no
  // file of the window and no restore request, and, once the window is full and its files
  // written, the rest, whose waiting files the last pass counted.
  const bool sameSource = identified && sourceId.SameObject(m_windowSourceId) &&
                          env.FileSizeOf(source.Get()) == m_nWindowSourceBytes;
  const bool plain = !visit && m_unsavedChanges.empty() && sameSource;
  const uint64_t head = plain && !m_windowHeadFolders.empty() ? m_nWindowHeadBytes : 0;
  // The room the window has for files that wait outside it, and the files it holds.
  int32_t room = m_nWindowFiles;
  int32_t held = 0;
  m_list.ForEachListFile([&](CFileItem* file) {
    ++held;
    if (file->IsRestore() || file->IsInProgress()) --room;
  });
  int32_t heldSeen = 0;
  int32_t outsideWaiting = 0;
  int64_t outsideBytes = 0;
  std::map<int32_t, int32_t> outsideBy;  // by the requester's uid
  int32_t taken = 0;
  int64_t takenBytes = 0;
  std::map<int32_t, int32_t> takenBy;
  bool restLeft = false;  // the rest of the copy was passed on as it stands
  uint64_t headBytes = 0;
  std::vector<CRefPtr<CFileItem>> headFolders;
  uint64_t copyBytes = 0;
  bool inHead = true;
  bool read = false;
  const int64_t now = m_list.ListNow();
  std::vector<int> results = m_list.WriteListCopies(paths, [&](CCatalogSaveStream& out) {
    CLineSource lines(env, source.Get());
    std::vector<CFileItem*> open;
    CFileItem* current = m_list.ListRoot();
    auto pass = [&out](std::string_view text) { out.Append(text); };
    std::string text;
    if (head > 0) {
      if (!lines.Pass(head, pass)) return false;
      current = m_windowHeadFolders.back().get();
      for (size_t i = 0; i + 1 < m_windowHeadFolders.size(); ++i) open.push_back(m_windowHeadFolders[i].get());
    } else {
      if (!TakeVersionLine(lines)) return false;
      CCatalogText::AppendDecimal(text, kCatalogVersion);
      out.Append(kBom);
      out.Append(text);
      out.Append("\r\n");
    }
    // The head of the copy written ends before the first line of a file of the window or
    // with a restore request.
    auto endHead = [&] {
      if (!inHead) return;
      inHead = false;
      headBytes = out.Bytes();
      for (CFileItem* folder : open) {
        folder->AddRef();
        headFolders.emplace_back(folder);
      }
      current->AddRef();
      headFolders.emplace_back(current);
    };
    std::string_view line;
    bool ended = true;
    CFileItem::RestoreShares shares;
    while (lines.Next(line, ended)) {
      if (line.empty()) continue;
      if (line == "<") {
        if (!lines.Next(line, ended)) break;
        const std::string name = CLineText::Decode(line);
        if (name.find('\0') != std::string::npos || !IsDirectoryName(name, open.empty())) {
          // A block that cannot be read is left out, as any save leaves it.
          for (int depth = 1; depth > 0 && lines.Next(line, ended);) {
            if (line == ">") {
              --depth;
            } else if (line == "<" && lines.Next(line, ended)) {
              ++depth;
            }
          }
          continue;
        }
        CFileItem* dir = m_list.OpenListFolder(current, name);
        text.clear();
        CLineText::AppendEncoded(text, dir->GetName());
        out.Append("<\r\n");
        out.Append(text);
        out.Append("\r\n");
        open.push_back(current);
        current = dir;
        continue;
      }
      if (line == ">") {
        if (open.empty()) continue;
        out.Append(">\r\n");
        current = open.back();
        open.pop_back();
        continue;
      }
      if (open.empty() || line.find('\0') != std::string_view::npos) continue;
      CCatalogTokenizer tokens(line);
      std::string_view field;
      tokens.Next(field);
      if (CFileItem* kept = m_list.FindListFile(current, CLineText::Decode(field))) {
        // The window's own file: written once, as it stands.
        if (kept->IsFile() && written.insert(kept).second) {
          endHead();
          ++heldSeen;
          if (visit) visit(kept);
          m_list.AppendListItem(out, kept);
        }
      } else {
        CFileItem* file = m_list.ReadListFile(line, current, now, shares);
        if (!file) continue;
        for (const auto& change : m_unsavedChanges) change(file);
        if (visit) visit(file);
        if (file->IsRestore()) endHead();
        m_list.AppendListItem(out, file);
        if (file->IsRestore() && room > 0) {
          --room;
          ++taken;
          takenBytes += file->GetSize();
          ++takenBy[file->GetRestoreRequester().uid];
          written.insert(file);
          // No job of this run holds a file that waited outside; one an earlier run's queue
          // still holds is not queued twice (the client is asked first).
          m_list.KeepListFile(file);
        } else {
          if (file->IsRestore()) {
            ++outsideWaiting;
            outsideBytes += file->GetSize();
            ++outsideBy[file->GetRestoreRequester().uid];
          }
          m_list.DropListFile(file);
        }
      }
      if (plain && heldSeen == held && (room <= 0 || m_nOutsideWaiting - taken <= 0)) {
        // Nothing further changes: the rest, with the ends of its folders, as it stands.
        if (!lines.PassRest(pass)) return false;
        restLeft = true;
        break;
      }
    }
    if (lines.Failed()) return false;
    if (restLeft) {
      // A head not ended before the rest takes in the whole copy.
      open.clear();
      current = m_list.ListRoot();
    } else {
      for (; !open.empty(); open.pop_back()) out.Append(">\r\n");
    }
    endHead();
    copyBytes = out.Bytes();
    read = true;
    return true;
  });
  int result = 0;
  for (int status : results) {
    if (result == 0) result = status;
  }
  // A load reads the first copy: a pass it does not hold is not saved, whatever the others hold.
  const bool saved = read && results.front() == 0;
  m_nWindowHeadBytes = 0;
  m_windowHeadFolders.clear();
  m_windowSourceId = {};
  if (!saved) {
    tbdprintf(TB_ERROR, "CFileList::PassFile() %s is not saved (status %d): its changes are kept for the next pass\n",
              savePath.c_str(), result);
    keepUnsaved();
  }
  if (!read) {
    tbdprintf(TB_ERROR, "CFileList::PassFile() cannot read %s\n", m_windowSource.c_str());
    return result == 0 ? kCatalogOpenFailed : result;
  }
  if (restLeft) {
    // The rest holds the files the last pass left outside, less those taken in now.
    m_nOutsideWaiting = std::max(0, m_nOutsideWaiting - taken);
    m_nOutsideWaitingBytes = std::max<int64_t>(0, m_nOutsideWaitingBytes - takenBytes);
    for (const auto& [uid, files] : takenBy) {
      const auto left = m_outsideByRequester.find(uid);
      if (left == m_outsideByRequester.end()) continue;
      left->second -= files;
      if (left->second <= 0) m_outsideByRequester.erase(left);
    }
  } else {
    m_nOutsideWaiting = outsideWaiting;
    m_nOutsideWaitingBytes = outsideBytes;
    m_outsideByRequester = std::move(outsideBy);
  }
  GrowWindow();
  if (saved) {
    m_windowSource = paths.front();
    m_unsavedChanges.clear();
    if (env.GetFileIdentity(m_windowSource, m_windowSourceId)) {
      m_nWindowSourceBytes = static_cast<int64_t>(copyBytes);
      m_nWindowHeadBytes = headBytes;
      m_windowHeadFolders = std::move(headFolders);
    }
    // What no longer waits for a restore was written as it ended, and leaves the window.
    std::vector<CFileItem*> ended;
    m_list.ForEachListFile([&](CFileItem* file) {
      if (!file->IsRestore() && !file->IsInProgress()) ended.push_back(file);
    });
    for (CFileItem* file : ended) {
      if (file->IsRestoreDone()) ++m_nRestoredGone;
      m_list.DropListFile(file);
    }
  }
  return result;
}

void CRestoreWindow::GrowWindow() {
  int32_t waiting = m_nOutsideWaiting;
  m_list.ForEachListFile([&](CFileItem* file) {
    if (file->IsRestore() || file->IsInProgress()) ++waiting;
  });
  m_nWindowFiles = std::max(m_nWindowFiles, std::min(waiting / kWindowPasses, kWindowCapFiles));
}

CFileItem* CFileList::ListRoot() { return m_pRoot.get(); }

const std::string& CFileList::ListSavePath() { return m_strSavePath; }

int64_t CFileList::ListNow() { return m_clock.NowSeconds(); }

qb::platform::Env& CFileList::ListEnv() { return m_env; }

void CFileList::ForEachListFile(const std::function<void(CFileItem*)>& visit) { ForEachFile(visit); }

std::vector<int> CFileList::WriteListCopies(const std::vector<std::string>& paths,
                                            const std::function<bool(CCatalogSaveStream&)>& body) {
  return WriteCopiesWith(paths, body);
}

void CFileList::AppendListItem(CCatalogSaveStream& out, CFileItem* item) { AppendItem(out, item); }

CFileItem* CFileList::OpenListFolder(CFileItem* dir, const std::string& name) {
  if (CFileItem* found = dir->FindChildDir(name)) return found;
  CRefPtr<CFileItem> added = CFileItem::NewDirectory(name);
  CFileItem* folder = added.get();
  dir->AppendChild(std::move(added));
  return folder;
}

CFileItem* CFileList::FindListFile(CFileItem* dir, std::string_view name) { return dir->FindChildFile(name); }

CFileItem* CFileList::ReadListFile(std::string_view line, CFileItem* dir, int64_t now,
                                   CFileItem::RestoreShares& shares) {
  const size_t before = dir->GetChildren().size();
  std::vector<uint32_t> siblings;
  Stats unused;
  bool badUid = false;
  if (!ParseFileLine(line, dir, siblings, unused, now, shares, badUid) || dir->GetChildren().size() == before) {
    return nullptr;
  }
  return dir->GetChildren().back().get();
}

void CFileList::KeepListFile(CFileItem* file) { file->m_bInProgress = false; }

void CFileList::DropListFile(CFileItem* file) { file->m_pParent->UnlinkChild(file); }

void CFileList::ForEachListed(const std::function<void(CFileItem*)>& visit, std::function<void(CFileItem*)> again) {
  CTBCritSec hold(m_lock);
  if (m_window.IsWindowed()) {
    m_window.PassFile(visit, std::move(again), false);
  } else {
    ForEachFile(visit);
  }
}

void CFileList::SetWindow(int32_t maxFiles) {
  CTBCritSec hold(m_lock);
  m_window.SetMax(maxFiles);
}

bool CFileList::IsWindowed() {
  CTBCritSec hold(m_lock);
  return m_window.IsWindowed();
}

bool CFileList::HasRestoresOutside() {
  CTBCritSec hold(m_lock);
  return m_window.IsWindowed() && m_window.OutsideWaiting() > 0;
}
