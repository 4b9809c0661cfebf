// The backup job's binding to the snapshot libraries: loads libSnapLib6.so (or, when the
// version setting says 5, libSnapLib5.so) from the library folder, creates the library's
// snapshot object, routes the library's trace lines into the service log, takes the snapshot
// of one file and afterwards releases snapshot, object and library in that order.
//
// Only one snapshot exists in the process at a time: a process-wide busy flag is set by the
// record that begins a snapshot and cleared only when that record is destroyed.
//
// How a backup job uses it:
//   auto helper = std::make_unique<CShadowCopyHelper>();
//   int rc = helper->CreateShadowCopy(path);
//   if (rc != 0) { helper.reset(); /* fail the copy step with rc */ }
//   else read the file at helper->GetShadowPath();
//   helper.reset();  // as soon as the copy is made: deletes the snapshot, frees the flag
//
// A record is used by one thread at a time (the job thread); the process-wide settings and
// the busy flag are thread-safe.
#pragma once

#include <string>

#include "platform/SharedLibrary.h"
#include "shadowcopy/IVssHelper.h"

namespace QuilletBackup_Client {

// Results of CShadowCopyHelper::CreateShadowCopy besides 0 and the library's own
// kVssHelperFailed (-11) and kVssHelperAlreadyUsed (-12).
constexpr int kShadowCopyUnknownOs = -100;     // the system version is neither 5 nor 6
constexpr int kShadowCopyLoadFailed = -101;    // the library could not be loaded
constexpr int kShadowCopyNoExports = -102;     // an export is missing
constexpr int kShadowCopyNoHelper = -103;      // GetVssHelper returned no object
constexpr int kShadowCopyBusy = -104;          // a snapshot is held in the process, or this
                                               // record already loaded a library

class CShadowCopyHelper {
 public:
  // The folder the libraries are loaded from (ending with "/"); the service program's own
  // folder until set. Tests point it at the build tree.
  static void SetLibraryFolder(const std::string& folder);
  static std::string GetLibraryFolder();
  // The system major version to act on: 0 asks the version probe (which answers 6 here),
  // 5 makes the older library load. Set from the service's settings.
  static void SetMajorVersion(int major);
  // True while some record holds or is making a snapshot.
  static bool IsBusy();

  CShadowCopyHelper() = default;
  // ReleaseShadowCopy, then clears the busy flag when this record set it.
  ~CShadowCopyHelper();
  CShadowCopyHelper(const CShadowCopyHelper&) = delete;
  CShadowCopyHelper& operator=(const CShadowCopyHelper&) = delete;

  // Takes a snapshot of the file at the absolute path: 0 with the shadow path set, a
  // library result (-11, -12) or one of the codes above. After any failure the record keeps
  // what it obtained, and the busy flag, until it is destroyed.
  int CreateShadowCopy(const std::string& path);
  // The file's path inside the snapshot; "" when there is none.
  std::string GetShadowPath() const;
  // Deletes the snapshot, releases the library's object and unloads the library, leaving the
  // record empty; the busy flag stays with the record. Returns 0.
  int ReleaseShadowCopy();

  // The trace callback given to the library: the line goes to the service log at level.
  static void LogCallback(int level, const char* text);

 private:
  IVssHelper* m_vss = nullptr;
  qb::platform::SharedLibrary m_module;
  GetVssHelperFunction m_create = nullptr;
  ReleaseVssHelperFunction m_release = nullptr;
  const char* m_shadowPath = nullptr;  // owned by m_vss
  bool m_ownsBusyFlag = false;
};

}  // namespace QuilletBackup_Client
