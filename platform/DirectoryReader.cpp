/*
 * Lists one folder through a descriptor it holds and acts on entries relative to that descriptor,
 * so renaming the folder's path meanwhile does not redirect it. The three ways to open differ only
 * in how they get the descriptor; each first closes the current folder, then lets Adopt record the
 * identity and start the listing. Failures come back as errno values, except in Next, which leaves
 * them for LastError and EntryError.
 */
#include "platform/DirectoryReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/File.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

int DirectoryReader::Open(const std::string& path) {
  Close();
  FileHandle fd = OpenFile(path, kFolderOpenFlags);
  if (!fd.IsOpen()) return errno;
  return Adopt(fd.Release());
}

int DirectoryReader::OpenAt(const DirectoryReader& parent, const std::string& name) {
  Close();
  // Checked after Close, so a reader passed as its own parent is already closed and gives EBADF.
  if (!parent.m_dir) return EBADF;
  const int fd = RetryOnEintr([&] { return ::openat(::dirfd(parent.m_dir), name.c_str(), kFolderOpenFlags); });
  if (fd < 0) return errno;
  return Adopt(fd);
}

int DirectoryReader::OpenBelow(const DirectoryReader& top, const std::string& relative) {
  Close();
  if (!top.m_dir) return EBADF;
  FileHandle fd = OpenAtNoLinks(::dirfd(top.m_dir), relative, kFolderOpenFlags);
  if (!fd.IsOpen()) return errno;
  return Adopt(fd.Release());
}

int DirectoryReader::Adopt(int fd) {
  // Closes fd on the early returns; each errno is read before that happens.
  FileHandle owned(fd);
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return errno;
  m_id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  m_id.inode = sx.stx_ino;
  // Zero when the kernel does not report a mount id.
  m_id.mountId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  m_dir = ::fdopendir(fd);
  if (!m_dir) return errno;
  // The stream owns the descriptor from here on; without the release it would be closed twice.
  owned.Release();
  m_lastError = 0;
  return 0;
}

int DirectoryReader::StatEntry(const std::string& name, struct statx& out, unsigned mask) const {
  if (!m_dir) return EBADF;
  return ::statx(::dirfd(m_dir), name.c_str(), AT_SYMLINK_NOFOLLOW, mask, &out) == 0 ? 0 : errno;
}

int DirectoryReader::RemoveFile(const std::string& name) {
  if (!m_dir) return EBADF;
  return ::unlinkat(::dirfd(m_dir), name.c_str(), 0) == 0 ? 0 : errno;
}

void DirectoryReader::Close() {
  if (m_dir) ::closedir(m_dir);
  m_dir = nullptr;
  m_id = FolderId();
}

bool DirectoryReader::Next(std::string& name, DirEntryKind& kind) {
  if (!m_dir) {
    m_lastError = EBADF;
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so a
    // value left from before would look like a failure.
    errno = 0;
    const dirent* entry = ::readdir(m_dir);
    if (!entry) {
      m_lastError = errno;
      return false;
    }
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    m_entryError = 0;
    name = n;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(m_dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone
        m_entryError = errno;
        kind = DirEntryKind::kUnknown;
        return true;
      }
      // DT_LNK stands here for whatever is neither file nor folder: a fifo ends up as kOther too.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    kind = type == DT_REG   ? DirEntryKind::kRegular
           : type == DT_DIR ? DirEntryKind::kFolder
                            : DirEntryKind::kOther;
    return true;
  }
}

}  // namespace qb::platform
