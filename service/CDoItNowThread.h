// "DoItNowThread": the catalogue clean-up that follows a new exclusion, off the job source's
// thread. When a folder or a file type leaves the backup, the job source posts it here and
// goes on; this thread removes every catalogued file under the folder or of the type, tells
// the job source of each removed path (message 347, JSM_ITEM_REMOVED) so it drops backup work
// for it, and queues the path for a shell refresh. Requests run one at a time, in the order
// posted. Thread-safe: the posts and SetJobSource may be called from any thread.
#pragma once

#include <mutex>
#include <string>

#include "common/CBaseWorkerThread.h"

// The job source's message for a path taken out of the catalogue; lParam is a CRefStr of the
// path, which the job source releases.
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
  void RemoveOne(CFileList& fileList, const std::string& path);

  std::mutex m_jobSourceLock;
  CBaseWorkerThread* m_jobSource = nullptr;  // guarded by m_jobSourceLock
};
