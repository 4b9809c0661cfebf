// "DoItNowThread": the catalogue clean-up that follows a new exclusion, off the job source's
// thread. When a folder or a file type leaves the backup, the job source posts it here and
// goes on; this thread marks every catalogued file under the folder or of the type as deleted
// by the rules (kept in the catalogue, so the server's notice is due until it is acknowledged,
// also after a restart), tells the job source of all of them in one message (347,
// JSM_ITEM_REMOVED) so it drops their backup work and tells the server, and queues each path
// for a shell refresh. Requests run one at a time, in the order posted. Thread-safe: the posts
// and SetJobSource may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/CBaseWorkerThread.h"

// The job source's message for the paths one request took out of the backup; lParam is a
// CRefStrList of the paths, which the job source releases.
constexpr int JSM_ITEM_REMOVED = 347;

class CFileList;

class CDoItNowThread : public CBaseWorkerThread {
 public:
  static constexpr int MSG_REMOVE_PATH = 0;  // lParam: CRefStr of a folder path
  static constexpr int MSG_REMOVE_TYPE = 1;  // lParam: CRefStr of a file type

  // The service passes "DoItNowThread" and 0: the thread waits for messages only.
  CDoItNowThread(const std::string& name, int intervalMs);

  // Removes every catalogued file under the folder (a folder path ends with "/"; one is
  // added when missing).
  void PostRemovePath(const std::string& folder);
  // Removes every catalogued file of the type (".mp3", "*.mp3"; letter case is not looked at).
  void PostRemoveType(const std::string& type);

  // The job source that hears of the removed paths, not owned: it sets itself when it starts
  // and nullptr before it goes (this waits for a report being posted). Without one, removed
  // paths are reported to no one.
  void SetJobSource(CBaseWorkerThread* jobSource);

  // The work of the two messages, on the thread.
  void RemovePathItems(const std::string& folder);
  void RemoveTypeItems(const std::string& type);

 protected:
  int OnMessage(CWorkerThreadMessage* message) override;

 private:
  // Marks path deleted by the rules; false when it is not catalogued.
  bool RemoveOne(CFileList& fileList, const std::string& path);
  // One message to the job source for all the paths of a request.
  void ReportRemoved(std::vector<std::string> paths);

  std::mutex m_jobSourceLock;
  CBaseWorkerThread* m_jobSource = nullptr;  // guarded by m_jobSourceLock
};
