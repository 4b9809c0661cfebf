/*
 * Builds a mounted file system by running the system's own tools as child processes: an image file
 * is sized and formatted, losetup gives it a device, and that device can then be mounted at
 * several points. Create must succeed before Mount, which uses the device and type it stored. The
 * list of mount points grows only on success and drives the clean-up, which ends by detaching the
 * device.
 */
#include "support/LoopImage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/File.h"

extern char** environ;

namespace qb::test {

namespace {

// The fixed folders come last, so PATH wins, and they still serve when PATH is unset or lacks the
// sbin folders. Empty entries are skipped: "/a::/b" tries /a, then /b. For the last entry find
// gives npos, which is clamped to the length, and start then passes the end.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  const std::string program = FindProgram(argv.at(0));
  if (program.empty()) return -1;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copies made by dup2 as its output
  // stay open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  // A tool that asks a question reads end-of-file here instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The output is drained before waiting for the exit, since a child blocked on a full pipe would
  // never end. The parent's write end is closed by now, otherwise the read would not see the end.
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = qb::platform::ReadSome(pipeFds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  if (output) *output = text;
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LoopImage::Unavailable(const std::string& fsType) {
  if (::geteuid() != 0) return "needs root to mount a loop device";
  if (FindProgram("mkfs." + fsType).empty()) return "mkfs." + fsType + " is not installed";
  if (FindProgram("losetup").empty()) return "losetup is not installed";
  if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices on this machine";
  return "";
}

bool LoopImage::Create(const std::string& image, const std::string& fsType, uint64_t size,
                       const std::vector<std::string>& mkfsOptions, std::string& error) {
  m_fsType = fsType;
  {
    qb::platform::FileHandle file = qb::platform::OpenFile(image, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file.IsOpen() || ::ftruncate(file.Get(), static_cast<off_t>(size)) != 0) {
      error = "cannot make the image " + image;
      return false;
    }
  }
  std::vector<std::string> mkfs{"mkfs." + fsType};
  mkfs.insert(mkfs.end(), mkfsOptions.begin(), mkfsOptions.end());
  mkfs.push_back(image);
  std::string out;
  if (RunProgram(mkfs, &out) != 0) {
    error = "mkfs." + fsType + " failed: " + out;
    return false;
  }
  if (RunProgram({"losetup", "--find", "--show", image}, &out) != 0) {
    error = "no free loop device: " + out;
    return false;
  }
  // losetup prints the device it chose on a line: "/dev/loop3\n" becomes "/dev/loop3".
  m_device = out.substr(0, out.find('\n'));
  return true;
}

bool LoopImage::Mount(const std::string& mountPoint, const std::string& options, std::string& error) {
  qb::platform::MakeDirs(mountPoint, 0755);
  std::vector<std::string> argv{"mount", "-t", m_fsType};
  if (!options.empty()) {
    argv.push_back("-o");
    argv.push_back(options);
  }
  argv.push_back(m_device);
  argv.push_back(mountPoint);
  std::string out;
  if (RunProgram(argv, &out) != 0) {
    error = "mount of " + m_fsType + " failed: " + out;
    return false;
  }
  m_mounts.push_back(mountPoint);
  return true;
}

bool LoopImage::Unmount(const std::string& mountPoint) {
  auto it = std::find(m_mounts.begin(), m_mounts.end(), mountPoint);
  if (it == m_mounts.end()) return false;
  // The destructor passes a reference to the list's own last element, so the name is copied before
  // the erase. Erasing first also lets the destructor's loop end when both umount attempts fail.
  const std::string point = *it;
  m_mounts.erase(it);
  if (RunProgram({"umount", point}) == 0) return true;
  // The lazy form takes a busy mount out of the tree now and releases it when its last user is
  // gone.
  return RunProgram({"umount", "-l", point}) == 0;
}

LoopImage::~LoopImage() {
  while (!m_mounts.empty()) Unmount(m_mounts.back());
  if (!m_device.empty()) RunProgram({"losetup", "-d", m_device});
}

}  // namespace qb::test
