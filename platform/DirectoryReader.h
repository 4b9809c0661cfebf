// Reads the entries of one folder, opened without following a link, and tells which folder
// it is (device, inode and mount), so that a walk can enter each folder once and see where it
// crosses into another mount. A subfolder is opened through its parent's descriptor, so an
// entry swapped for a link between the listing and the open is refused, not followed; so is a
// link anywhere in the relative path of a folder opened below another.
// One instance belongs to one thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace qb::platform {

// Which folder an open folder is.
struct FolderId {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t mountId = 0;  // the first field of the mount's line in /proc/self/mountinfo
};

// kOther: links, fifos, sockets, devices; kUnknown: the listing does not say and the entry's
// status could not be read (EntryError tells why).
enum class DirEntryKind { kRegular, kFolder, kOther, kUnknown };

class DirectoryReader {
 public:
  DirectoryReader() = default;
  ~DirectoryReader() { Close(); }
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the folder at an absolute path; a link as its last component is refused (give the
  // path without a trailing "/", which would make the system follow it). 0, or an errno value.
  int Open(const std::string& path);
  // Opens the folder name of parent (an open reader); a link is refused. 0, or an errno value.
  int OpenAt(const DirectoryReader& parent, const std::string& name);
  // Opens the folder at the relative path below top (an open reader) without following any
  // link on the way (ELOOP), so a walk can come back to a folder it has closed. 0, or an
  // errno value.
  int OpenBelow(const DirectoryReader& top, const std::string& relative);
  void Close();
  bool IsOpen() const { return m_dir != nullptr; }

  // The next entry other than "." and ".."; false at the end or on a read error, which
  // LastError tells apart (0 at the end).
  bool Next(std::string& name, DirEntryKind& kind);
  int LastError() const { return m_lastError; }
  // Why the last entry's kind is kUnknown (an errno value).
  int EntryError() const { return m_entryError; }
  // The status of the entry name of the open folder, a link itself and never its target, as
  // statx gives it for mask. 0, or an errno value.
  int StatEntry(const std::string& name, struct statx& out, unsigned mask) const;
  // Removes the file name (no folder) of the open folder. 0, or an errno value.
  int RemoveFile(const std::string& name);
  const FolderId& Id() const { return m_id; }

 private:
  int Adopt(int fd);

  DIR* m_dir = nullptr;  // owns the descriptor
  FolderId m_id;
  int m_lastError = 0;
  int m_entryError = 0;
};

}  // namespace qb::platform
