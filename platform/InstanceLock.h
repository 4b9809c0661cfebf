// The single-instance guard of a program: an exclusive flock on a lock file, held until the
// object goes or the process ends. The descriptor is close-on-exec, so a program started
// from here never keeps the lock. Not thread-safe; one object per program.
#pragma once

#include <string>

#include "platform/File.h"

namespace qb::platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the lock file (0600, never through a link) and its folder when missing, and takes
  // the lock without waiting. False (errno set) when another process holds it or the file
  // cannot be opened. Without create nothing is made: a lock file that is not there is held
  // by no one, and the call is true without holding it.
  bool TryLock(const std::string& path, bool create = true);
  bool IsHeld() const { return m_file.IsOpen(); }

 private:
  FileHandle m_file;  // holds the lock while open
};

}  // namespace qb::platform
