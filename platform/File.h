// File descriptors, EINTR-safe file I/O and crash-safe whole-file writes.
// A FileHandle owns its descriptor; functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

class Env;

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : m_fd(fd) {}  // takes ownership of fd
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept : m_fd(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int Get() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }
  int Release();
  void Close();

 private:
  int m_fd = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR. Returns a closed handle on failure (errno set).
FileHandle OpenFile(const std::string& path, int flags, mode_t mode = 0600);
// A second descriptor of the open file fd (sharing its offset and flags), with O_CLOEXEC. A
// closed handle on failure (errno set).
FileHandle DuplicateFile(int fd);
// openat2(2) of path relative to dirFd with O_CLOEXEC that follows no link anywhere in path
// (ELOOP), retried on EINTR; mode for a file it creates. A closed handle on failure (errno set).
FileHandle OpenAtNoLinks(int dirFd, const std::string& path, int flags, mode_t mode = 0600);

// Reads up to size bytes; -1 on error. Retries EINTR.
ssize_t ReadSome(int fd, void* buf, size_t size);
// Reads until size bytes or end of file; returns bytes read or -1.
ssize_t ReadFull(int fd, void* buf, size_t size);
// Positional forms of the above.
ssize_t ReadSomeAt(int fd, void* buf, size_t size, uint64_t offset);
ssize_t ReadFullAt(int fd, void* buf, size_t size, uint64_t offset);
// Writes all bytes; false on error (errno set).
bool WriteAll(int fd, const void* buf, size_t size);
// fsync retried on EINTR.
bool SyncFile(int fd);
// Starts writing the bytes of fd in [offset, offset + length) back to its disk and returns
// without waiting for them (sync_file_range), so that a later SyncFile has less left to wait
// for; it promises nothing itself. False (errno set) on failure.
bool StartWriteBack(int fd, uint64_t offset, uint64_t length);
// Waits until the bytes of fd in [offset, offset + length) are written back (writing what is
// not yet under way), then lets their pages in memory go: a file written once and not read
// again reuses the same few pages instead of filling the memory with new ones. Like
// StartWriteBack it promises nothing of the file's metadata. False (errno set) on failure.
bool ReleaseWrittenPages(int fd, uint64_t offset, uint64_t length);
// Gives the open file fd the last-write time seconds (since 1970, UTC; no fraction) and
// leaves its last-access time; false on error (errno set).
bool SetFileModTime(int fd, int64_t seconds);
// fsync of the folder that holds path, so a rename in it is durable.
bool SyncParentDir(const std::string& path);
// syncfs of the file system that holds the open file fd, retried on EINTR: every file and
// name written there so far is on its disk. False with errno set on failure.
bool SyncFileSystem(int fd);

// Reads a whole file into out; false when it cannot be opened or read.
bool ReadFileToString(const std::string& path, std::string& out);

// The step at which an atomic write failed.
enum class AtomicWriteStep { kNone, kOpen, kWrite, kRename };

// A temporary file is named after its target: the target's name, ".~tmp." and 8 random hex
// digits, so the temporary name is this many bytes longer than the target's.
constexpr size_t kTempNameExtraBytes = 14;
// Whether name is such a temporary file's.
bool IsAtomicTempName(std::string_view name);
// Removes the temporary files of writers whose process ended before they committed (a kill):
// the regular files with such names in folder and, with below, in every folder under it; no
// link is followed. Only for folders where no writer works meanwhile. The paths removed.
std::vector<std::string> RemoveLeftTemporaries(const std::string& folder, bool below);

// How far a committed file is sure to survive a crash of the machine.
enum class Durability {
  kSynced,  // file and folder synced: after Commit a crash leaves the new file
  kWhole,   // renamed into place without syncing: a crash leaves the old file or the new one,
            // or (before the file system wrote it) one that reads as damaged; only for files
            // whose loss repeats work rather than loses data
};

// Writes a file in pieces to a temporary file of its own, made with O_EXCL | O_NOFOLLOW in
// the target's folder (so two writers never share one and nothing planted there is
// followed or waited on); Commit fsyncs it, renames it onto the target and fsyncs the
// folder, so a crash leaves either the old or the new file (Durability::kWhole skips both
// syncs). A writer that fails or is
// destroyed uncommitted removes its temporary file. After a failure errno tells why and
// FailedStep names the step: opening the temporary file, writing and syncing it, or moving
// it into place durably. Its writes and syncs go through an Env (Env::Default() unless given).
// Not thread-safe; every file written whole goes through it.
class AtomicFileWriter {
 public:
  AtomicFileWriter();
  explicit AtomicFileWriter(Env& env);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  bool Open(const std::string& path, mode_t mode = 0600);
  // The same for name inside the open folder dirFd (the descriptor is duplicated).
  bool OpenAt(int dirFd, const std::string& name, mode_t mode = 0600);
  bool Write(std::string_view data);
  // With replace false an existing target is left untouched and the commit fails (EEXIST).
  bool Commit(bool replace = true, Durability durability = Durability::kSynced);
  bool IsOpen() const { return m_file.IsOpen(); }
  AtomicWriteStep FailedStep() const { return m_failedStep; }

 private:
  bool Fail(AtomicWriteStep step);
  void RemoveTemp();

  Env* m_env;
  FileHandle m_dir;
  std::string m_name;
  std::string m_tmpName;  // set while the temporary file exists
  FileHandle m_file;
  AtomicWriteStep m_failedStep = AtomicWriteStep::kNone;
};

// The whole of data through an AtomicFileWriter.
bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                     AtomicWriteStep* failedStep = nullptr, Durability durability = Durability::kSynced);
// The same through an AtomicFileWriter on env.
bool WriteFileAtomic(Env& env, const std::string& path, std::string_view data, mode_t mode = 0600,
                     AtomicWriteStep* failedStep = nullptr, Durability durability = Durability::kSynced);

// Creates the folder and every missing parent with the given mode for new folders.
bool MakeDirs(const std::string& path, mode_t mode = 0755);

// Creates the folder (missing parents 0755) when missing and sets the folder's own mode
// through a descriptor, never following a link. False (errno set) on failure.
bool MakeDirWithMode(const std::string& path, mode_t mode);

// True when path is a folder (not a link) owned by uid that no one else may write to (no
// group or other write permission).
bool IsFolderWritableOnlyBy(const std::string& path, uint32_t uid);

// The owner of path (a link itself, never its target); false (errno set) when it cannot be read.
bool GetOwner(const std::string& path, uint32_t& uid);

// Which object a path names (a link itself, never its target): its device and inode, whether
// it is a regular file, and how many names it has.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = false;
  uint64_t links = 0;
  bool SameObject(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
// False (errno set) when it cannot be read.
bool GetFileIdentity(const std::string& path, FileIdentity& out);

// True when folder/name is a regular file owned by uid that no one else may write to, reached
// without any link: the folder is opened with RESOLVE_NO_SYMLINKS and the file is no link.
bool IsFileWritableOnlyBy(const std::string& folder, const std::string& name, uint32_t uid);

// Whether code at the absolute path may be run or loaded by this process: a regular file
// (not a link) that, like its folder, is owned by root or this process's user, writable by no
// one else (by its group only when that is root's or this process's) and without an extended
// access ACL. 0, or an errno value (EPERM when others could change the file or its folder).
int CheckTrustedFile(const std::string& path);

// The path without trailing "/" ("/" stays), which would make the system follow a link in the
// last component.
std::string WithoutTrailingSlash(std::string path);

// The first of the absolute path and the folders above it that someone but root could change:
// one not owned by root, writable by a group other than root's or by others (except a folder
// of root's with the sticky bit, in which no one else can move or replace root's entries), or
// carrying an extended access ACL or one that cannot be read (a link is judged by its owner
// alone). A path that cannot be read counts too; "" when there is none.
std::string FirstChangeableByOthers(const std::string& path);

// Removes a file; true when it is gone afterwards.
bool RemoveFile(const std::string& path);

// lseek retried on EINTR; the new offset, or -1 (errno set).
int64_t SeekFile(int fd, int64_t offset, int whence);
// The size of an open file, or -1 (errno set).
int64_t FileSizeOf(int fd);
// Cuts (or extends) the open file to size bytes; false on error (errno set).
bool TruncateFile(int fd, uint64_t size);
// True when the open descriptor is a regular file.
bool IsRegularFile(int fd);

// Creates folder/name with O_CREAT | O_EXCL for writing, never following a link: the folder is
// opened with RESOLVE_NO_SYMLINKS and the file created inside it. A closed handle (errno set)
// when the folder has a link on its way or the name exists, and when the kernel refuses
// openat2 (ENOSYS or EPERM): the guarantee is never weakened to the last component.
FileHandle CreateExclusiveIn(const std::string& folder, const std::string& name, mode_t mode);

// chmod of path; false on error (errno set).
bool SetFileMode(const std::string& path, mode_t mode);
// Removes an empty folder; false on error (errno set).
bool RemoveDir(const std::string& path);
// Moves from onto to, replacing it; across file systems copies through an AtomicFileWriter
// and then removes from. 0 on success, else the errno of the failure.
int MoveFileReplace(const std::string& from, const std::string& to);

}  // namespace qb::platform
