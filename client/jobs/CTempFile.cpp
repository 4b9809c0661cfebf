/*
 * Holds at most one path at a time and removes its file when the path is replaced or the object
 * dies; an empty path means nothing is owned.
 */
#include "client/jobs/CTempFile.h"

#include <cerrno>

#include "platform/Guid.h"
#include "trace/Trace.h"

CTempFile::~CTempFile() { DeleteCurrent(); }

void CTempFile::DeleteCurrent() {
  if (!m_path.empty()) qb::platform::RemoveFile(m_path);
  m_path.clear();
}

qb::platform::FileHandle CTempFile::Create(const std::string& prefix, const std::string& folder) {
  DeleteCurrent();
  if (folder.empty()) {
    tbdprintf(TB_ERROR, "CTempFile::Create, no folder for prefix: %s\n", prefix.c_str());
    errno = EINVAL;
    return qb::platform::FileHandle();
  }
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string stem = prefix.substr(0, 3);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string unique = qb::platform::NewGuidString().substr(0, 8);
    std::string name = stem + unique + ".tmp";
    qb::platform::FileHandle f = qb::platform::CreateExclusiveIn(dir, name, 0600);
    if (f.IsOpen()) {
      // Set only once the file exists, so a failed attempt leaves no path to delete. Folder
      // "/tmp//" gives "/tmp/" plus name, while "/" gets no second slash.
      m_path = (dir == "/" ? dir : dir + "/") + name;
      return f;
    }
    // Only a name already taken is worth a new draw; other errors would just repeat.
    if (errno != EEXIST) break;
  }
  // Saved because tracing may change errno, and restored before returning.
  int err = errno;
  if (err == ENOSYS || err == EPERM) {
    tbdprintf(TB_ERROR, "CTempFile::Create, openat2 refused (err: %d): no file is made in %s, whose "
              "path cannot be checked for links\n", err, dir.c_str());
  }
  tbdprintf(TB_ERROR, "CTempFile::Create, failed in: %s err: %d\n", dir.c_str(), err);
  errno = err;
  return qb::platform::FileHandle();
}

void CTempFile::SetPath(const std::string& path) {
  DeleteCurrent();
  m_path = path;
}

std::string CTempFile::Detach() {
  std::string path = std::move(m_path);
  // A moved-from string has unspecified contents; clearing it keeps the destructor off the file
  // handed over.
  m_path.clear();
  return path;
}
