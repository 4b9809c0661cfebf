// A temporary file owned by path: the destructor deletes it unless it was detached.
// Not thread-safe; belongs to one job.
#pragma once

#include <string>

#include "platform/File.h"

class CTempFile {
 public:
  CTempFile() = default;
  virtual ~CTempFile();
  CTempFile(const CTempFile&) = delete;
  CTempFile& operator=(const CTempFile&) = delete;

  // Deletes the current file, then creates a new empty file, mode 0600, named from the first
  // three characters of prefix, unique hexadecimal digits and ".tmp", inside folder and never
  // elsewhere. Returns the file open for writing; on failure a closed handle, an empty path
  // and errno set.
  qb::platform::FileHandle Create(const std::string& prefix, const std::string& folder);
  // Deletes the current file, then owns path.
  void SetPath(const std::string& path);
  // Gives up ownership: returns the path and forgets it, so the file outlives the object.
  std::string Detach();
  const std::string& GetPath() const { return m_path; }

 private:
  void DeleteCurrent();
  std::string m_path;
};
