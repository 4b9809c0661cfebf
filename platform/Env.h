// The clocks and the file operations of the stores (the catalogue and a restore listing, the
// job files, the signature store) and of a restore's file, behind one interface that tests
// can replace: a clock that steps back and a disk that fills become test fixtures. Each method
// is a thin virtual over the function of the same name in Clock.h, File.h, FileAttributes.h,
// FreeSpace.h, SparseFile.h or UserFolder.h, which keeps the EINTR retries and the crash-safe
// writing in one place; a test derives from Env and overrides what it needs.
// Not behind it: a bounded wait that the kernel times (a futex of WakeSlot or Sync, a poll)
// runs on the real monotonic clock, which a fake clock would disagree with; so do folder
// operations (making, listing, removing folders).
// Default() is the real one: it lives as long as the process. Env's own methods are
// thread-safe, and so must be a replacement's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/File.h"
#include "platform/FreeSpace.h"

namespace qb::platform {

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The real clocks and disk of the process.
  static Env& Default();

  virtual int64_t WallSeconds();
  virtual uint64_t MonotonicMs();
  virtual uint64_t MonotonicUs();
  virtual void SleepMs(uint32_t ms);

  virtual FileHandle OpenFile(const std::string& path, int flags, mode_t mode = 0600);
  virtual ssize_t ReadSome(int fd, void* buf, size_t size);
  virtual ssize_t ReadFullAt(int fd, void* buf, size_t size, uint64_t offset);
  virtual bool ReadFileToString(const std::string& path, std::string& out);
  virtual bool WriteAll(int fd, const void* buf, size_t size);
  // As in SparseFile.h.
  virtual int WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                                const std::function<int(uint64_t bytes)>& claim);
  virtual bool TruncateFile(int fd, uint64_t size);
  virtual bool SyncFile(int fd);
  virtual bool SyncParentDir(const std::string& path);
  virtual int64_t FileSizeOf(int fd);
  virtual bool IsRegularFile(int fd);
  virtual uint32_t FileAttributesOf(const std::string& path);
  virtual bool StatUserPath(const std::string& path, struct statx& out, unsigned mask);
  virtual bool GetFileIdentity(const std::string& path, FileIdentity& out);
  virtual int GetFreeSpace(int fd, FreeSpace& out);
  virtual bool RemoveFile(const std::string& path);
  virtual int MoveFileReplace(const std::string& from, const std::string& to);
};

}  // namespace qb::platform
