// The pipeline's sink of a restore: the restored file, written into a hidden temporary file
// beside its target (prefix ".qr", in the target's folder reached without following a
// planted link) with the owner and mode of the file it will replace, and moved over the
// target only once the restore has been checked. The temporary file is deleted with the sink
// unless detached; the static functions act on such a file afterwards, through the folder
// the sink handed over or, after a restart, the folder reached anew. Where the file system
// allows it the file may have no name at all until it is linked into place, so that a process
// that ends meanwhile leaves nothing behind.
// Not thread-safe; a pipeline belongs to one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CFileSink.h"
#include "platform/UserFolder.h"

namespace QuilletBackup_Client {

// Who a restored file that replaces none belongs to: the user who asked for the restore
// (uid > 0, with its primary group); unknown (-1) or root leaves it to the folder's owner. Its
// mode is the version's recorded one (set-id and sticky bits dropped), 0600 when none was
// recorded (-1). Every restored file, new or not, carries the version's last-write time
// (seconds since 1970; 0 when unknown: the time of the restore).
struct CRestoreOwner {
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t mode = -1;
  int64_t modTime = 0;
  bool IsUser() const { return uid > 0 && gid >= 0; }
};

class CRestoreFileSink : public CFileSink {
 public:
  // A new temporary file beside targetPath; a failure is traced and kept in the last error,
  // and every Write then fails. A new file (no target to replace) belongs to owner when it is
  // a user, with owner's mode when it has one.
  // With unnamed the file has no name where the file system allows it (IsUnnamed): closed, the
  // sink keeps it open for DetachUnnamed. reached, when open on targetPath's folder (as
  // CheckTarget leaves it), is taken over instead of reaching the folder again. The file is
  // written and synced through env.
  CRestoreFileSink(std::unique_ptr<CPipelineElement> next, const std::string& targetPath,
                   const CRestoreOwner& owner = {}, bool unnamed = false,
                   qb::platform::UserFolder* reached = nullptr,
                   qb::platform::Env& env = qb::platform::Env::Default());
  ~CRestoreFileSink() override;

  // A file synced as it finishes is sent on to its disk as it is written, a few megabytes at a
  // time, so that the sync at the end has little left to wait for, and the pages of what is on
  // the disk are let go.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

  // Lets the temporary file outlive the sink; returns its path and hands the folder it lies
  // in over to folder.
  std::string Detach(qb::platform::UserFolder& folder);
  bool IsUnnamed() const { return m_unnamed; }
  // The status of the file with no name as the sink made it (device, inode, owner, mode).
  const struct stat& Made() const { return m_made; }
  // The file with no name, open, for LinkIntoPlace; its folder goes to folder.
  qb::platform::FileHandle DetachUnnamed(qb::platform::UserFolder& folder);

  // Moves the temporary file at outputPath over targetPath in the same folder: 0, or the errno
  // of the failure (EINVAL when outputPath is no temporary file beside the target). folder is
  // the one Detach handed over; when it is not open the target's folder is reached anew.
  static int MoveIntoPlace(const qb::platform::UserFolder& folder, const std::string& outputPath,
                           const std::string& targetPath);
  // Deletes the temporary file at outputPath beside targetPath, as MoveIntoPlace finds it;
  // false when it stays.
  static bool Remove(const qb::platform::UserFolder& folder, const std::string& outputPath,
                     const std::string& targetPath);
  // Names the file with no name file targetPath (replacing a file there), in the folder
  // DetachUnnamed handed over: 0, or the errno of the failure. With leftUnsynced, a file that
  // replaces none is left unsynced, as UserFolder::LinkOver says.
  static int LinkIntoPlace(const qb::platform::UserFolder& folder, int file, const std::string& targetPath,
                           bool* leftUnsynced = nullptr);
  // Whether targetPath's folder can be reached for writing: 0, or the errno of the failure.
  // With reached, the folder reached stays open there for the sink.
  static int CheckTarget(const std::string& targetPath, qb::platform::UserFolder* reached = nullptr);

 protected:
  // A file with no name stays open when the pipeline is closed.
  void OnClose() override;

 private:
  qb::platform::UserFolder m_folder;
  std::string m_tempName;  // the file the sink still owns, in m_folder
  bool m_unnamed = false;
  struct stat m_made {};
  qb::platform::FileHandle m_kept;  // the file with no name once closed
  uint64_t m_writtenBack = 0;       // the bytes before this were sent on to the disk
  uint64_t m_released = 0;          // and the pages of those before this let go
};

}  // namespace QuilletBackup_Client
