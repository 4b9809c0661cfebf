// The clocks and the few file operations the signature stores and the version clock use,
// behind one interface that tests can replace: a clock that steps back and a disk that fills
// become test fixtures. Each method is a thin virtual over the function of the same name in
// Clock.h, File.h, FreeSpace.h or SparseFile.h, which keeps the EINTR retries and the
// crash-safe writing in one place; a test derives from Env and overrides what it needs.
// Default() is the real one: it lives as long as the process. Env's own methods are
// thread-safe, and so must be a replacement's.
#pragma once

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

  virtual FileHandle OpenFile(const std::string& path, int flags, mode_t mode = 0600);
  virtual ssize_t ReadFullAt(int fd, void* buf, size_t size, uint64_t offset);
  virtual bool WriteAll(int fd, const void* buf, size_t size);
  // As in SparseFile.h.
  virtual int WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                                const std::function<int(uint64_t bytes)>& claim);
  virtual bool TruncateFile(int fd, uint64_t size);
  virtual bool SyncFile(int fd);
  virtual bool SyncParentDir(const std::string& path);
  virtual int64_t FileSizeOf(int fd);
  virtual bool IsRegularFile(int fd);
  virtual int GetFreeSpace(int fd, FreeSpace& out);
  virtual bool RemoveFile(const std::string& path);
  virtual int MoveFileReplace(const std::string& from, const std::string& to);
};

}  // namespace qb::platform
