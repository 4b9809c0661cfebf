// A restore list held a window at a time: beside every folder, only files with a restore
// request are in memory, as many as the window has room for; the list's first copy holds the
// rest. Every save of the list, and every mark or cancel of restores, is a pass over that copy
// (PassFile) that writes every copy again and takes waiting files into the window.
// Not thread-safe on its own: its catalogue calls it under the catalogue's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalog/CFileItem.h"
#include "platform/File.h"

class CFileList;

class CRestoreWindow {
 public:
  // The window of list, which must outlive it.
  explicit CRestoreWindow(CFileList& list) : m_list(list) {}
  CRestoreWindow(const CRestoreWindow&) = delete;
  CRestoreWindow& operator=(const CRestoreWindow&) = delete;

  // The files a load keeps in the window at first (0: the list is held whole).
  void SetMax(int32_t maxFiles);
  int32_t Max() const { return m_nWindowMax; }
  // Before a load: no window, and nothing kept of the last one.
  void Close();
  // After a load that kept a window of the copy at path.
  void Open(const std::string& path);
  bool IsWindowed() const { return m_bWindowed; }
  // What a load found waiting outside the window; nothing restored since.
  void SetOutside(int32_t waiting, int64_t waitingBytes);
  int32_t OutsideWaiting() const { return m_nOutsideWaiting; }
  int64_t OutsideWaitingBytes() const { return m_nOutsideWaitingBytes; }
  int32_t RestoredGone() const { return m_nRestoredGone; }

  // Writes every copy again from the window's first copy, line by line: the window's files as
  // they stand, each other file as a line read into an item that the unsaved changes and then
  // visit (when set) see first; such a file with a restore request stays in the window while
  // it has room. Lines that cannot be read are left out, as any save leaves them. Only once
  // the first copy is written do the window's files that no longer wait for a restore leave
  // it and the unsaved changes end; until then again (when set) joins them. 0, or the code of
  // the copy that failed.
  // A pass with no change for the files outside, over the copy the last pass wrote, reads
  // only the lines from the end of the copy's head (no file of the window, no restore
  // request) to the last file it holds or takes in; the rest it copies as it stands.
  int PassFile(const std::function<void(CFileItem*)>& visit, std::function<void(CFileItem*)> again,
               bool thirdCopy);

 private:
  // Lets the window hold a share of the files waiting for restore, so that the passes that
  // take in the next files stay few whatever the listing's size (up to a cap on the window).
  void GrowWindow();

  CFileList& m_list;
  int32_t m_nWindowMax = 0;
  int32_t m_nWindowFiles = 0;        // the window's size now: m_nWindowMax, grown (GrowWindow)
  bool m_bWindowed = false;
  std::string m_windowSource;        // the copy that holds what lies outside the window
  int32_t m_nOutsideWaiting = 0;     // files with a restore request outside the window
  int64_t m_nOutsideWaitingBytes = 0;
  int32_t m_nRestoredGone = 0;       // files restored (or given up) that left the window
  // Marks and cancels that no save has written to the first copy yet: the window's files hold
  // them, the files outside have them made again by every pass until one is saved.
  std::vector<std::function<void(CFileItem*)>> m_unsavedChanges;
  // The first copy as the last saved pass wrote it: its object and size, the bytes of its head
  // (no file of the window, no restore request) and the folders open where the head ends.
  qb::platform::FileIdentity m_windowSourceId;
  int64_t m_nWindowSourceBytes = -1;
  uint64_t m_nWindowHeadBytes = 0;
  std::vector<CRefPtr<CFileItem>> m_windowHeadFolders;
};
