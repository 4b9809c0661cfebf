// A restore list held a window at a time: beside every folder, only files with a restore
// request are in memory, as many as the window has room for; the list's first copy holds the
// rest. Every save of the list, and every mark or cancel of restores, is a pass over that copy
// (PassFile) that writes every copy again and takes waiting files into the window. The window
// reaches its list only through IRestoreWindowList.
// Not thread-safe on its own: its catalogue calls it under the catalogue's lock, which its
// changes and passes assert.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/CFileItem.h"
#include "platform/Env.h"
#include "platform/File.h"

class CCatalogSaveStream;

// What a window needs of the list it holds a window of: the list's tree, where its copies are,
// its clock and its disk, and the list's own ways of reading, writing and changing its files.
// The catalogue implements it; the window calls it under the catalogue's lock.
class IRestoreWindowList {
 public:
  virtual ~IRestoreWindowList() = default;

  virtual CFileItem* ListRoot() = 0;
  // Whether the calling thread holds the catalogue's lock.
  virtual bool ListLockHeld() const = 0;
  // The path of the list's first copy (the others add "2" and "3").
  virtual const std::string& ListSavePath() = 0;
  virtual int64_t ListNow() = 0;
  // The Env the list's copies are read and written through.
  virtual qb::platform::Env& ListEnv() = 0;
  // Every file in memory, depth-first in child order.
  virtual void ForEachListFile(const std::function<void(CFileItem*)>& visit) = 0;
  // Writes each copy from body as every save does; the status of each copy.
  virtual std::vector<int> WriteListCopies(const std::vector<std::string>& paths,
                                           const std::function<bool(CCatalogSaveStream&)>& body) = 0;
  // Appends an item (a folder with all it holds) as a save writes it; its line counts as saved.
  virtual void AppendListItem(CCatalogSaveStream& out, CFileItem* item) = 0;
  // The folder child of dir named name (which ends with "/"), added when missing.
  virtual CFileItem* OpenListFolder(CFileItem* dir, const std::string& name) = 0;
  // The file child of dir named name, or null.
  virtual CFileItem* FindListFile(CFileItem* dir, std::string_view name) = 0;
  // Reads a file's line into a new file child of dir as a load reads it; null when the line
  // cannot be read or adds no file. shares: the parts of restore requests the lines read so
  // far hold.
  virtual CFileItem* ReadListFile(std::string_view line, CFileItem* dir, int64_t now,
                                  CFileItem::RestoreShares& shares) = 0;
  // A file read from the copy stays in memory: no job of this run holds it, whatever its line
  // says (the line stays as it was written).
  virtual void KeepListFile(CFileItem* file) = 0;
  // Takes a file out of the tree in memory.
  virtual void DropListFile(CFileItem* file) = 0;
};

class CRestoreWindow {
 public:
  // The window of list, which must outlive it.
  explicit CRestoreWindow(IRestoreWindowList& list) : m_list(list) {}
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
  // What a load found waiting outside the window, and by whom it was asked for (the uid of
  // each line's requester, -1 when it cannot be read); nothing restored since.
  void SetOutside(int32_t waiting, int64_t waitingBytes, std::map<int32_t, int32_t> byRequester);
  int32_t OutsideWaiting() const { return m_nOutsideWaiting; }
  const std::map<int32_t, int32_t>& OutsideByRequester() const { return m_outsideByRequester; }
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

  IRestoreWindowList& m_list;
  int32_t m_nWindowMax = 0;
  int32_t m_nWindowFiles = 0;        // the window's size now: m_nWindowMax, grown (GrowWindow)
  bool m_bWindowed = false;
  std::string m_windowSource;        // the copy that holds what lies outside the window
  int32_t m_nOutsideWaiting = 0;     // files with a restore request outside the window
  int64_t m_nOutsideWaitingBytes = 0;
  std::map<int32_t, int32_t> m_outsideByRequester;  // those files by their requester's uid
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
