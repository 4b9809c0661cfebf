/*
 * Makes one loop-mounted file system per object, with the image file and the mount point together
 * in a temporary folder. Mount checks the recipe, root rights and kernel support before it creates
 * anything, then formats the image and passes on to the attach step, which a copied image enters
 * directly. These steps return an empty string for success and otherwise the reason. The device
 * name and the mounted flag record how far things got, and Unmount undoes just that much.
 */
#include "support/LoopMount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/File.h"

extern char** environ;

namespace qb::test {

namespace {

struct FsKind {
  const char* type;
  uint64_t bytes;  // the smallest image its mkfs accepts
  std::vector<std::string> mkfs;
};

// The recipe ends where the caller's options and the image path are appended. Sizes are in MiB
// shifted to bytes: 300 << 20 is 314572800.
const FsKind* FindKind(const std::string& type) {
  static const FsKind kKinds[] = {
      {"xfs", 300ull << 20, {"mkfs.xfs", "-q", "-K", "-f"}},
      {"btrfs", 110ull << 20, {"mkfs.btrfs", "-q", "-K", "-f"}},
      {"ext4", 8ull << 20, {"mkfs.ext4", "-q", "-F", "-E", "nodiscard"}},
  };
  for (const auto& kind : kKinds) {
    if (type == kind.type) return &kind;
  }
  return nullptr;
}

bool KernelHas(const std::string& type) {
  std::string text;
  if (!qb::platform::ReadFileToString("/proc/filesystems", text)) return false;
  // The tab and newline make the match exact: a line "\text4\n" is found for "ext4" but not for
  // "ext".
  return text.find("\t" + type + "\n") != std::string::npos;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    output = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so the message below is made
  // from rc.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  qb::platform::FileHandle reader(pipeFds[0]);
  if (rc != 0) {
    output = argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  char buf[4096];
  // Reads until the child's side is closed and only then waits for it, so long output cannot block
  // the child on a full pipe.
  for (;;) {
    ssize_t n = qb::platform::ReadSome(reader.Get(), buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LoopMount::~LoopMount() { Unmount(); }

std::string LoopMount::Mount(const std::string& fsType, uint64_t bytes,
                             const std::vector<std::string>& mkfsOptions) {
  const FsKind* kind = FindKind(fsType);
  if (!kind) return "no image recipe for " + fsType;
  if (::geteuid() != 0) return "loop mounts need root";
  std::string out;
  if (!KernelHas(fsType)) {
    // The result of modprobe is ignored; the second look at the kernel's list decides.
    RunProgram({"modprobe", "-q", fsType}, out);
    if (!KernelHas(fsType)) return "the kernel has no " + fsType + " support";
  }
  m_dir = std::make_unique<TempDir>(m_base);
  const std::string image = m_dir->File("image");
  {
    qb::platform::FileHandle file = qb::platform::OpenFile(image, O_WRONLY | O_CREAT | O_EXCL);
    // Extending the empty file with ftruncate gives it its length without writing data blocks. A
    // size of 0 takes the recipe's, so ext4 gets 8388608 bytes.
    if (!file.IsOpen() || ::ftruncate(file.Get(), static_cast<off_t>(bytes ? bytes : kind->bytes)) != 0) {
      return "cannot make a sparse image: " + std::string(std::strerror(errno));
    }
  }
  std::vector<std::string> mkfs = kind->mkfs;
  mkfs.insert(mkfs.end(), mkfsOptions.begin(), mkfsOptions.end());
  mkfs.push_back(image);
  if (RunProgram(mkfs, out) != 0) return mkfs[0] + " failed: " + Trimmed(out);
  return AttachAndMount(fsType);
}

std::string LoopMount::AttachAndMount(const std::string& fsType) {
  std::string out;
  if (RunProgram({"losetup", "--find", "--show", m_dir->File("image")}, out) != 0) {
    return "losetup failed: " + Trimmed(out);
  }
  // Stored before the mount is tried, so that Unmount can still detach the device when mounting
  // fails.
  m_device = Trimmed(out);
  m_mountPoint = m_dir->File("mnt");
  qb::platform::MakeDirs(m_mountPoint, 0755);
  if (RunProgram({"mount", "-t", fsType, m_device, m_mountPoint}, out) != 0) return "mount failed: " + Trimmed(out);
  m_fsType = fsType;
  m_mounted = true;
  return {};
}

// The source stays mounted while its image is copied, and nothing here flushes it first, so the
// copy holds what had reached the image by then. Being a byte copy, it also carries the same file
// system UUID.
std::string LoopMount::MountImageCopy(LoopMount& copy) const {
  if (!m_mounted) return "nothing is mounted";
  copy.m_dir = std::make_unique<TempDir>(copy.m_base);
  std::error_code error;
  std::filesystem::copy_file(m_dir->File("image"), copy.m_dir->File("image"), error);
  if (error) return "cannot copy the image: " + error.message();
  return copy.AttachAndMount(m_fsType);
}

std::string LoopMount::MountAgain(const std::string& options) {
  std::string out;
  if (!m_mounted || RunProgram({"umount", m_mountPoint}, out) != 0) return "umount failed: " + Trimmed(out);
  // Cleared between the two steps so that, if the second mount fails, Unmount does not try to
  // unmount again but still detaches the device.
  m_mounted = false;
  if (RunProgram({"mount", "-t", m_fsType, "-o", options, m_device, m_mountPoint}, out) != 0) {
    return "mount failed: " + Trimmed(out);
  }
  m_mounted = true;
  return {};
}

// The device stays attached and the image stays in place; Unmount or the destructor releases them
// later.
std::string LoopMount::UnmountOnly() {
  std::string out;
  if (!m_mounted || RunProgram({"umount", m_mountPoint}, out) != 0) return "umount failed: " + Trimmed(out);
  m_mounted = false;
  return {};
}

// Changes the mount in place, so the mounted flag and the device stay as they are. Going read-only
// fails while a file is open for writing.
bool LoopMount::Remount(bool readOnly) {
  std::string out;
  return RunProgram({"mount", "-o", readOnly ? "remount,ro" : "remount,rw", m_mountPoint},
                    out) == 0;
}

// The order matters: the mount uses the device, and the device uses the image in the folder, so
// the folder goes last. Cleared state makes a repeated call do nothing, as when the destructor
// follows an explicit call.
void LoopMount::Unmount() {
  std::string out;
  if (m_mounted && RunProgram({"umount", m_mountPoint}, out) != 0) {
    RunProgram({"umount", "-l", m_mountPoint}, out);
  }
  m_mounted = false;
  if (!m_device.empty()) RunProgram({"losetup", "-d", m_device}, out);
  m_device.clear();
  m_dir.reset();
}

}  // namespace qb::test
