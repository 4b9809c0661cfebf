#include "platform/FanotifyFilterSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/Clock.h"
#include "platform/File.h"

#include "platform/FilterPortEnvelope.h"
#include "platform/Poll.h"
#include "platform/Process.h"
#include "platform/UserAccounts.h"

namespace qb::platform {

namespace {

constexpr size_t kEventBufferSize = 256 * 1024;
constexpr size_t kMaxHandleBytes = 128;
// A process's user is read again after this long (it may change its file-system uid).
constexpr uint64_t kUserReadAgainMs = 1000;
constexpr size_t kMaxHeldProcesses = 64;
constexpr int kGatherMs = 5;
// A folder with more entries than this is not looked through for files with other names, and
// so gets no ignore mark.
constexpr size_t kMostIgnoredEntries = 4096;
// A process found holding more descriptors than are read is not looked through again for this
// long; so many such processes are remembered at most.
constexpr uint64_t kManyDescriptorsHeldMs = 1000;
constexpr size_t kMaxManyDescriptorProcesses = 64;
// The listing of a descriptor table is read this much at a time (an entry takes 24 bytes).
constexpr size_t kDescriptorListBytes = 4096;

uint64_t FsidOf(const __kernel_fsid_t& fsid) {
  return uint64_t{static_cast<uint32_t>(fsid.val[0])} | uint64_t{static_cast<uint32_t>(fsid.val[1])} << 32;
}

uint32_t Translate(uint64_t mask) {
  static const struct {
    uint64_t fan;
    uint32_t ours;
  } kBits[] = {{FAN_OPEN, kFilterOpen},           {FAN_CREATE, kFilterCreate},
               {FAN_MODIFY, kFilterModify},       {FAN_ATTRIB, kFilterAttrib},
               {FAN_CLOSE_WRITE, kFilterCloseWrite}, {FAN_CLOSE_NOWRITE, kFilterCloseNoWrite},
               {FAN_RENAME, kFilterRename},       {FAN_DELETE, kFilterDelete},
               {FAN_DELETE_SELF, kFilterDeleteSelf}, {FAN_ONDIR, kFilterOnDir},
               {FAN_Q_OVERFLOW, kFilterOverflow}};
  uint32_t ours = 0;
  for (const auto& bit : kBits) {
    if (mask & bit.fan) ours |= bit.ours;
  }
  return ours;
}

template <typename T>
T Load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The object of a FID record (which the kernel does not align), with the name that follows
// the handle of a named record.
FilterObjectId ReadFid(const char* record, const char* end, std::string* name) {
  const char* at = record + sizeof(fanotify_event_info_header);
  if (at + sizeof(__kernel_fsid_t) + sizeof(file_handle) > end) return {};
  const auto fsid = Load<__kernel_fsid_t>(at);
  const auto handle = Load<file_handle>(at + sizeof fsid);
  const char* bytes = at + sizeof fsid + sizeof handle;
  if (bytes + handle.handle_bytes > end) return {};
  if (name) {
    const char* text = bytes + handle.handle_bytes;
    *name = std::string(text, strnlen(text, static_cast<size_t>(end - text)));
  }
  return FilterObjectId(FsidOf(fsid), handle.handle_type, bytes, handle.handle_bytes);
}

bool IsBelowOrAt(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

int FsOpen(const char* type) { return static_cast<int>(syscall(SYS_fsopen, type, FSOPEN_CLOEXEC)); }

int FsConfig(int fs, unsigned cmd, const char* key, const char* value) {
  return static_cast<int>(syscall(SYS_fsconfig, fs, cmd, key, value, 0));
}

}  // namespace

int FanotifyFilterSystem::Open() {
  const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK |
                                   FAN_REPORT_DFID_NAME_TARGET | FAN_REPORT_PIDFD,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return errno;
  m_group = FileHandle(fd);
  m_mountInfo = OpenFile("/proc/self/mountinfo", O_RDONLY);
  m_buffer.resize(kEventBufferSize);
  ReloadMounts();
  return 0;
}

void FanotifyFilterSystem::Close() {
  m_group.Close();
  m_mountInfo.Close();
  m_processes.clear();
  m_manyDescriptors.clear();
  std::lock_guard<std::mutex> hold(m_lock);
  m_volumes.clear();
}

bool FanotifyFilterSystem::WaitEvents(Event& stop, std::vector<FilterEvent>& out) {
  if (!m_group.IsOpen()) return false;
  // After a read that filled much of the buffer more events are likely waiting: they are
  // read at once, without a wait (a stop is seen at the next wait).
  if (m_readMore) {
    ReadEvents(out);
    if (!out.empty()) {
      TakeMountChanges(out, false);
      return true;
    }
  }
  pollfd fds[3] = {{m_group.Get(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}, {m_mountInfo.Get(), POLLPRI, 0}};
  if (PollUntil(fds, 3, Deadline::Never()) < 0) return false;
  if (fds[1].revents) return true;
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (fds[0].revents & POLLIN) {
    // A moment's wait lets the kernel merge the events of one file (create, writes, close)
    // and hands them over in one batch; a stop still ends it at once.
    pollfd stopped{stop.Fd(), POLLIN, 0};
    if (::poll(&stopped, 1, kGatherMs) > 0) return true;
    ReadEvents(out);
  }
  TakeMountChanges(out, (fds[2].revents & (POLLPRI | POLLERR)) != 0);
  return true;
}

void FanotifyFilterSystem::TakeMountChanges(std::vector<FilterEvent>& out, bool changed) {
  // Events read after a mount may lie in a folder that only it shows in the scope: the table
  // is asked (without a wait) after every read.
  if (!changed && m_mountInfo.IsOpen()) {
    pollfd mounts{m_mountInfo.Get(), POLLPRI, 0};
    changed = ::poll(&mounts, 1, 0) > 0 && (mounts.revents & (POLLPRI | POLLERR));
  }
  std::vector<MountInfo> added;
  std::vector<MountInfo> others;
  if (!changed) return;
  const bool ours = ReloadMounts(&added, &others);
  if (!ours && others.empty()) return;
  std::vector<FilterEvent> first;
  if (ours) {
    DropUnmountedVolumes();
    first.emplace_back().mask = kFilterMountsChanged;
  }
  for (const MountInfo& mount : added) {
    FilterEvent mounted;
    if (MountedFolder(mount, mounted)) first.push_back(std::move(mounted));
  }
  // The filter manager attaches to those inside its scope.
  for (const MountInfo& mount : others) {
    FilterEvent& mounted = first.emplace_back();
    mounted.mask = kFilterMounted | kFilterOnDir;
    mounted.name = WithoutTrailingSlash(mount.mountPoint);
  }
  out.insert(out.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
}

bool FanotifyFilterSystem::MountedFolder(const MountInfo& mount, FilterEvent& event) {
  uint64_t fsid = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const Volume& v : m_volumes) {
      if (v.devMajor == mount.devMajor && v.devMinor == mount.devMinor) fsid = v.fsid;
    }
  }
  std::string point = WithoutTrailingSlash(mount.mountPoint);
  struct {
    file_handle header;
    unsigned char bytes[kMaxHandleBytes];
  } handle{};
  handle.header.handle_bytes = kMaxHandleBytes;
  int mountId = 0;
  if (fsid == 0 || ::name_to_handle_at(AT_FDCWD, point.c_str(), &handle.header, &mountId, 0) != 0) return false;
  event.mask = kFilterMounted | kFilterOnDir;
  event.object = FilterObjectId(fsid, handle.header.handle_type, handle.header.f_handle, handle.header.handle_bytes);
  event.name = std::move(point);
  return true;
}

void FanotifyFilterSystem::ReadEvents(std::vector<FilterEvent>& out) {
  const ssize_t n = ReadSome(m_group.Get(), m_buffer.data(), m_buffer.size());
  m_readMore = n > 0 && static_cast<size_t>(n) >= m_buffer.size() / 2;
  if (n <= 0) return;
  // Processes whose pidfd this batch found still running: their pids are still theirs.
  std::unordered_set<int32_t> confirmed;
  const char* at = reinterpret_cast<const char*>(m_buffer.data());
  const char* const last = at + n;
  while (static_cast<size_t>(last - at) >= sizeof(fanotify_event_metadata)) {
    const auto meta = Load<fanotify_event_metadata>(at);
    if (meta.vers != FANOTIFY_METADATA_VERSION || meta.event_len < sizeof meta ||
        meta.event_len > static_cast<size_t>(last - at)) {
      break;
    }
    const char* const end = at + meta.event_len;
    FilterEvent event;
    event.mask = Translate(meta.mask);
    event.pid = meta.pid;
    int pidfd = FAN_NOPIDFD;
    for (const char* p = at + meta.metadata_len; p + sizeof(fanotify_event_info_header) <= end;) {
      const auto header = Load<fanotify_event_info_header>(p);
      if (header.len < sizeof header || p + header.len > end) break;
      const char* next = p + header.len;
      switch (header.info_type) {
        case FAN_EVENT_INFO_TYPE_FID: event.object = ReadFid(p, next, nullptr); break;
        case FAN_EVENT_INFO_TYPE_DFID: event.dir = ReadFid(p, next, nullptr); break;
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: event.dir = ReadFid(p, next, &event.name); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: event.newDir = ReadFid(p, next, &event.newName); break;
        case FAN_EVENT_INFO_TYPE_PIDFD: pidfd = Load<fanotify_event_info_pidfd>(p).pidfd; break;
        default: break;
      }
      p = next;
    }
    if (pidfd == FAN_NOPIDFD) {
      event.requesterGone = true;
    } else if (pidfd >= 0) {
      FileHandle process(pidfd);
      event.requesterUid = RequesterUid(event.pid, process, confirmed);
      // One that ended before its user could be confirmed is gone as well.
      if (!event.requesterUid && !PidfdIsAlive(process.Get())) event.requesterGone = true;
    }
    if (meta.fd >= 0) ::close(meta.fd);
    event.sequence = ++m_eventsRead;
    out.push_back(std::move(event));
    at = end;
  }
}

std::optional<uint32_t> FanotifyFilterSystem::RequesterUid(int32_t pid, FileHandle& pidfd,
                                                           std::unordered_set<int32_t>& confirmed) {
  auto held = m_processes.find(pid);
  if (held != m_processes.end() && !confirmed.count(pid)) {
    // A process that ended since may have left its pid to the one behind this event.
    if (!PidfdIsAlive(held->second.pidfd.Get())) {
      m_processes.erase(held);
      held = m_processes.end();
    } else {
      confirmed.insert(pid);
    }
  }
  const uint64_t now = MonotonicMs();
  if (held != m_processes.end() && now - held->second.readAtMs < kUserReadAgainMs) return held->second.uid;
  // Read at once, and only trusted while the event's own pidfd shows the process still there.
  uint32_t uid = 0;
  std::optional<uint32_t> user;
  if (ReadProcessFsUid(pid, uid) && PidfdIsAlive(pidfd.Get())) user = uid;
  if (!user) return user;
  if (held == m_processes.end() && m_processes.size() >= kMaxHeldProcesses) m_processes.clear();
  // Holding one pidfd of the process keeps its later pidfds cheap for the kernel.
  HeldProcess& entry = m_processes[pid];
  entry.pidfd = std::move(pidfd);
  entry.uid = user;
  entry.readAtMs = now;
  confirmed.insert(pid);
  return user;
}

std::vector<std::string> FanotifyFilterSystem::UnattachedDiskMounts() {
  std::vector<std::string> points;
  std::lock_guard<std::mutex> hold(m_lock);
  for (const MountInfo& m : m_mounts) {
    if (IsUnattachedDisk(m)) points.push_back(WithoutTrailingSlash(m.mountPoint));
  }
  return points;
}

bool FanotifyFilterSystem::IsUnattachedDisk(const MountInfo& mount) const {
  uint32_t major = 0;
  uint32_t minor = 0;
  return MountBlockDevice(mount, major, minor) &&
         std::none_of(m_volumes.begin(), m_volumes.end(), [&](const Volume& v) {
           return v.devMajor == mount.devMajor && v.devMinor == mount.devMinor;
         });
}

bool FanotifyFilterSystem::MountedObject(const std::string& point, FilterObjectId& object) {
  MountInfo mount;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!FindMountIn(m_mounts, point, mount) || WithoutTrailingSlash(mount.mountPoint) != point) return false;
  }
  FilterEvent mounted;
  if (!MountedFolder(mount, mounted)) return false;
  object = mounted.object;
  return true;
}

bool FanotifyFilterSystem::ReloadMounts(std::vector<MountInfo>* added, std::vector<MountInfo>* others) {
  std::string text;
  if (m_mountInfo.IsOpen()) {
    char chunk[16384];
    ssize_t n;
    uint64_t offset = 0;
    while ((n = ReadSomeAt(m_mountInfo.Get(), chunk, sizeof chunk, offset)) > 0) {
      text.append(chunk, static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
  }
  std::vector<MountInfo> mounts = ParseMountInfo(text);
  std::lock_guard<std::mutex> hold(m_lock);
  // The mounts of the attached file systems, in the kernel's order.
  auto attached = [this](const std::vector<MountInfo>& all) {
    std::vector<std::tuple<uint64_t, std::string, std::string>> of;
    for (const MountInfo& m : all) {
      const bool ours = std::any_of(m_volumes.begin(), m_volumes.end(), [&](const Volume& v) {
        return v.devMajor == m.devMajor && v.devMinor == m.devMinor;
      });
      if (ours) of.emplace_back(m.mountId, m.mountPoint, m.root);
    }
    return of;
  };
  const auto before = attached(m_mounts);
  const auto now = attached(mounts);
  const bool changed = before != now;
  if (others) {
    for (const MountInfo& m : mounts) {
      const bool known = std::any_of(m_mounts.begin(), m_mounts.end(), [&](const MountInfo& b) {
        return b.mountId == m.mountId && b.mountPoint == m.mountPoint;
      });
      if (!known && IsUnattachedDisk(m)) others->push_back(m);
    }
  }
  if (changed && added) {
    for (const MountInfo& m : mounts) {
      // A mount moved elsewhere keeps its id: where it shows now is new.
      const bool known = std::any_of(before.begin(), before.end(), [&](const auto& b) {
        return std::get<0>(b) == m.mountId && std::get<1>(b) == m.mountPoint;
      });
      const bool ours = std::any_of(now.begin(), now.end(), [&](const auto& n) { return std::get<0>(n) == m.mountId; });
      if (ours && !known) added->push_back(m);
    }
  }
  m_mounts = std::move(mounts);
  return changed;
}

void FanotifyFilterSystem::DropUnmountedVolumes() {
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto it = m_volumes.begin(); it != m_volumes.end();) {
    const bool mounted = std::any_of(m_mounts.begin(), m_mounts.end(), [&](const MountInfo& m) {
      return m.devMajor == it->devMajor && m.devMinor == it->devMinor;
    });
    if (mounted) {
      ++it;
      continue;
    }
    fanotify_mark(m_group.Get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, it->mask, it->root.Get(), nullptr);
    it = m_volumes.erase(it);
  }
}

bool FanotifyFilterSystem::OpenWholeFileSystem(const MountInfo& mount, Volume& volume) {
  // A mount of the file system's root (of its top-level subvolume for btrfs) that is
  // attached nowhere: it reaches every object and shows in no one's mount table.
  if (mount.source.empty() || mount.source[0] != '/') return false;
  for (bool readOnly : {mount.readOnly, !mount.readOnly}) {
    FileHandle fs(FsOpen(mount.fsType.c_str()));
    if (!fs.IsOpen()) return false;
    if (FsConfig(fs.Get(), FSCONFIG_SET_STRING, "source", mount.source.c_str()) != 0) return false;
    if (mount.fsType == "btrfs" && FsConfig(fs.Get(), FSCONFIG_SET_STRING, "subvolid", "5") != 0) return false;
    if (readOnly && FsConfig(fs.Get(), FSCONFIG_SET_FLAG, "ro", nullptr) != 0) return false;
    if (FsConfig(fs.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr) != 0) continue;
    const int mounted = static_cast<int>(syscall(SYS_fsmount, fs.Get(), FSMOUNT_CLOEXEC,
                                                 MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID |
                                                     MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
    if (mounted < 0) return false;
    volume.mount = FileHandle(mounted);
    // Handle lookups and marks need a descriptor that is not O_PATH.
    volume.root = FileHandle(::openat(mounted, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    volume.prefix.clear();
    volume.fsRoot = "/";
    return volume.root.IsOpen();
  }
  return false;
}

int32_t FanotifyFilterSystem::AttachVolume(const std::string& path) {
  std::string real;
  struct stat st {};
  if (path.empty() || path[0] != '/' || !ResolvePath(path, real) || ::stat(real.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return kStatusInvalidParameter;
  }
  ReloadMounts();
  std::lock_guard<std::mutex> hold(m_lock);
  MountInfo mount;
  if (!FindMountIn(m_mounts, real, mount)) return kStatusInvalidParameter;
  for (const Volume& v : m_volumes) {
    if (v.devMajor == mount.devMajor && v.devMinor == mount.devMinor) return kStatusAlreadyAttached;
  }
  Volume volume;
  volume.name = path;
  volume.devMajor = mount.devMajor;
  volume.devMinor = mount.devMinor;
  if (!OpenWholeFileSystem(mount, volume)) {
    // Without a private mount only what this mount shows can be named.
    std::string point = WithoutTrailingSlash(mount.mountPoint);
    volume.root = OpenFile(point, O_RDONLY | O_DIRECTORY);
    volume.prefix = point == "/" ? "" : point;
    volume.fsRoot = mount.root;
    if (!volume.root.IsOpen()) return kStatusUnsuccessful;
  }
  struct statfs fs {};
  if (::fstatfs(volume.root.Get(), &fs) != 0) return kStatusUnsuccessful;
  volume.fsid = FsidOf(Load<__kernel_fsid_t>(reinterpret_cast<const char*>(&fs.f_fsid)));
  uint64_t mask = FAN_CREATE | FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_RENAME |
                  FAN_DELETE | FAN_DELETE_SELF | FAN_ONDIR;
  if (m_openEvents) mask |= FAN_OPEN | FAN_CLOSE_NOWRITE;
  if (fanotify_mark(m_group.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, volume.root.Get(), nullptr) != 0) {
    const int error = errno;
    return error == EXDEV || error == ENODEV || error == EOPNOTSUPP || error == EINVAL
               ? kStatusNotSupported
               : kStatusUnsuccessful;
  }
  volume.mask = mask;
  m_volumes.push_back(std::move(volume));
  return kStatusSuccess;
}

std::vector<std::string> FanotifyFilterSystem::Volumes() {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<std::string> names;
  for (const Volume& v : m_volumes) names.push_back(v.name);
  return names;
}

int FanotifyFilterSystem::OpenByHandle(const FilterObjectId& object) {
  if (object.HandleBytes() > kMaxHandleBytes) return -1;
  int root = -1;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const Volume& v : m_volumes) {
      if (v.fsid == object.Fsid()) root = v.root.Get();
    }
  }
  if (root < 0) return -1;
  struct {
    file_handle header;
    unsigned char bytes[kMaxHandleBytes];
  } handle{};
  handle.header.handle_bytes = static_cast<unsigned>(object.HandleBytes());
  handle.header.handle_type = object.HandleType();
  std::memcpy(handle.header.f_handle, object.Handle(), object.HandleBytes());
  return ::open_by_handle_at(root, &handle.header, O_PATH | O_CLOEXEC);
}

bool FanotifyFilterSystem::FolderPath(const FilterObjectId& folder, std::string& path) {
  std::vector<std::string> names;
  if (!FolderNames(folder, names)) return false;
  path = std::move(names.front());
  return true;
}

bool FanotifyFilterSystem::FolderNames(const FilterObjectId& folder, std::vector<std::string>& names) {
  return ObjectNames(folder, names);
}

bool FanotifyFilterSystem::ObjectNames(const FilterObjectId& object, std::vector<std::string>& names) {
  names.clear();
  FileHandle fd(OpenByHandle(object));
  if (!fd.IsOpen()) return false;
  char link[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd.Get())).c_str(), link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
  std::string seen(link, static_cast<size_t>(n));
  // The kernel marks a removed object's path so; one may also just be named that way, and
  // only a removed one has no links left.
  static const std::string kDeleted = " (deleted)";
  if (seen.size() >= kDeleted.size() && seen.compare(seen.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_nlink == 0) return false;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  const Volume* volume = nullptr;
  for (const Volume& v : m_volumes) {
    if (v.fsid == object.Fsid()) volume = &v;
  }
  if (!volume || (!volume->prefix.empty() && !IsBelowOrAt(seen, volume->prefix))) return false;
  std::string inFs = seen.substr(volume->prefix.size());
  if (volume->fsRoot != "/") inFs = volume->fsRoot + inFs;
  if (inFs.empty()) inFs = "/";
  // Named as each mount users see that holds it (a bind mount shows part of the file system
  // again elsewhere), the one that holds it most closely first.
  std::vector<const MountInfo*> showing;
  for (const MountInfo& m : m_mounts) {
    if (m.devMajor == volume->devMajor && m.devMinor == volume->devMinor && IsBelowOrAt(inFs, m.root)) {
      showing.push_back(&m);
    }
  }
  std::stable_sort(showing.begin(), showing.end(),
                   [](const MountInfo* a, const MountInfo* b) { return a->root.size() > b->root.size(); });
  for (const MountInfo* m : showing) {
    std::string point = WithoutTrailingSlash(m->mountPoint);
    const std::string rest = m->root == "/" ? inFs : inFs.substr(m->root.size());
    std::string name = point == "/" ? (rest.empty() ? "/" : rest) : point + (rest == "/" ? "" : rest);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return !names.empty();
}

bool FanotifyFilterSystem::IgnoreFolder(const FilterObjectId& folder, bool lookThrough) {
  if (!m_canIgnore) return false;
  FileHandle path(OpenByHandle(folder));
  if (!path.IsOpen()) return false;
  // Marks and listings need a descriptor that is not O_PATH.
  const int fd = ::openat(path.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // A write through a name here to a file with other names is a change there.
  bool linked = false;
  size_t entries = 0;
  while (const dirent* entry = lookThrough ? ::readdir(dir) : nullptr) {
    if (++entries > kMostIgnoredEntries) break;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      linked = true;
      break;
    }
  }
  bool ignored = false;
  if (!linked && entries <= kMostIgnoredEntries) {
    uint64_t mask = FAN_CREATE | FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_DELETE | FAN_EVENT_ON_CHILD | FAN_ONDIR;
    if (m_openEvents) mask |= FAN_OPEN | FAN_CLOSE_NOWRITE;
    ignored = fanotify_mark(m_group.Get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE, mask, fd,
                            nullptr) == 0;
    // A kernel without such marks (before 6.0): the events stay and are sorted here.
    if (!ignored && errno == EINVAL) m_canIgnore = false;
  }
  ::closedir(dir);
  return ignored;
}

bool FanotifyFilterSystem::ProcessHoldsForWriting(int32_t pid, const FilterObjectId& object) {
  if (pid <= 0) return false;
  const uint64_t now = MonotonicMs();
  if (const auto many = m_manyDescriptors.find(pid); many != m_manyDescriptors.end()) {
    if (now - many->second < kManyDescriptorsHeldMs) return false;
    m_manyDescriptors.erase(many);
  }
  FileHandle held(OpenByHandle(object));
  struct stat target {};
  if (!held.IsOpen() || ::fstat(held.Get(), &target) != 0) return true;
  // Ended, or its table cannot be read: no close of its can be counted on.
  const FileHandle table = OpenFile("/proc/" + std::to_string(pid) + "/fd", O_RDONLY | O_DIRECTORY);
  if (!table.IsOpen()) return false;
  // Read in small steps: the kernel makes an entry for each descriptor it lists.
  alignas(dirent64) char entries[kDescriptorListBytes];
  size_t read = 0;
  for (;;) {
    const ssize_t n = ::getdents64(table.Get(), entries, sizeof entries);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      if (++read > kMostDescriptorsRead) {
        if (m_manyDescriptors.size() >= kMaxManyDescriptorProcesses) m_manyDescriptors.clear();
        m_manyDescriptors[pid] = now;
        return false;
      }
      m_descriptorsRead.fetch_add(1, std::memory_order_relaxed);
      struct stat st {};
      if (::fstatat(table.Get(), entry->d_name, &st, 0) != 0 || st.st_ino != target.st_ino || st.st_dev != target.st_dev) {
        continue;
      }
      // The link of a descriptor has the owner's write permission when it is open for writing:
      // only such an open is ever closed with a report of the write.
      struct stat link {};
      if (::fstatat(table.Get(), entry->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && (link.st_mode & S_IWUSR)) return true;
    }
  }
}

uint64_t FanotifyFilterSystem::QueuedThrough() {
  // The kernel counts a fixed length for each event it holds, whatever the event carries.
  int queued = 0;
  if (::ioctl(m_group.Get(), FIONREAD, &queued) != 0 || queued < 0) return 0;
  return m_eventsRead + static_cast<uint64_t>(queued) / FAN_EVENT_METADATA_LEN;
}

void FanotifyFilterSystem::ReportAllFolders() {
  // The group's only marks on single objects are the ignore marks.
  if (m_group.IsOpen()) fanotify_mark(m_group.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

bool FanotifyFilterSystem::QueryObject(const FilterObjectId& object, FilterObjectInfo& info) {
  FileHandle fd(OpenByHandle(object));
  if (!fd.IsOpen()) return false;
  struct statx sx {};
  if (::statx(fd.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return false;
  }
  auto ns = [](const statx_timestamp& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  info.mode = sx.stx_mode;
  info.uid = sx.stx_uid;
  info.nlink = sx.stx_nlink;
  info.accessNs = ns(sx.stx_atime);
  info.modifyNs = ns(sx.stx_mtime);
  info.changeNs = ns(sx.stx_ctime);
  info.birthNs.reset();
  if (sx.stx_mask & STATX_BTIME) info.birthNs = ns(sx.stx_btime);
  return true;
}

}  // namespace qb::platform
