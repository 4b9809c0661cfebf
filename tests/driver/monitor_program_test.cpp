// The monitor program itself, as root, on loop-mounted ext4, xfs and btrfs (a subvolume, so
// that names come back through the top-level subvolume): it answers its port, and creations,
// writes, renames and deletions reach the client with the right names and users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MonitorHarness.h"
#include "platform/File.h"
#include "platform/FilterPort.h"
#include "support/LoopMount.h"

using namespace qb::platform;
using namespace qb::driver;
using qb::test::LoopMount;
using qb::test::Record;

extern char** environ;

namespace {

constexpr uint32_t kWaitMs = 5000;
constexpr uint32_t kNobody = 65534;

// The monitor program as a child process, its standard error kept in a file.
class MonitorProcess {
 public:
  ~MonitorProcess() { Stop(); }

  bool Start(const std::string& errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(QB_MONITOR_PROGRAM), nullptr};
    const int rc = posix_spawn(&m_pid, QB_MONITOR_PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }

  // The exit status once it ended by itself within ms; -1 when it did not.
  int EndedWithin(int ms) {
    int status = 0;
    if (m_pid <= 0 || !qb::test::WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, ms)) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM, then the exit status within the wait (-1 when it did not end in time).
  int Stop() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const bool ended = qb::test::WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 20000);
    if (!ended) {
      // A test must not leave a process behind.
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
};

struct FsCase {
  const char* type;
  bool subvolume;  // mounted as a subvolume alone, not the top of the file system
};

class MonitorProgram : public ::testing::TestWithParam<FsCase> {
 protected:
  int32_t Command(uint32_t command, uint32_t value) {
    const DrvCommandBytes block = MakeDrvCommand(command, value);
    uint8_t out[8];
    int32_t status = -1;
    uint32_t bytes = 0;
    EXPECT_EQ(m_client.SendMessage(kPortCommand, {reinterpret_cast<const char*>(block.data()), block.size()}, out,
                                   sizeof out, kWaitMs, status, bytes),
              0);
    return status;
  }

  int32_t Attach(const std::string& path) {
    int32_t status = -1;
    uint32_t bytes = 0;
    uint8_t out[4];
    EXPECT_EQ(m_client.SendMessage(kPortAttach, path, out, sizeof out, kWaitMs, status, bytes), 0);
    return status;
  }

  // Pulls records until one of each wanted (type, name) came, or the wait ends.
  bool WaitForRecords(const std::vector<std::pair<uint32_t, std::string>>& wanted, std::vector<Record>& got) {
    std::vector<uint8_t> buffer(kMaxRecordsPerReply * kSmrRecordSize);
    auto have = [&](uint32_t type, const std::string& name) {
      for (const Record& r : got) {
        if (r.type == type && r.name == name) return true;
      }
      return false;
    };
    return qb::test::WaitUntil(
        [&] {
          DrvCommandBytes block = MakeDrvCommand(kCmdGetSmrLog, 0);
          int32_t status = 0;
          uint32_t bytes = 0;
          if (m_client.SendMessage(kPortCommand, {reinterpret_cast<const char*>(block.data()), block.size()},
                                   buffer.data(), static_cast<uint32_t>(buffer.size()), kWaitMs, status, bytes) != 0) {
            return false;
          }
          for (const Record& r : qb::test::DecodeRecords(buffer.data(), bytes)) got.push_back(r);
          for (const auto& [type, name] : wanted) {
            if (!have(type, name)) return false;
          }
          return true;
        },
        20000);
  }

  qb::test::TempDir m_dir;
  LoopMount m_image;
  MonitorProcess m_monitor;
  FilterPortClient m_client{0};
};

bool WriteFile(const std::string& path, const std::string& text, int flags) {
  FileHandle f = OpenFile(path, O_WRONLY | flags, 0644);
  return f.IsOpen() && WriteAll(f.Get(), text.data(), text.size());
}

TEST_P(MonitorProgram, ReportsChangesOnALoopMountedFileSystem) {
  const FsCase& fs = GetParam();
  const std::string why = m_image.Mount(fs.type);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string mount = m_image.Path();
  if (fs.subvolume) {
    std::string out;
    ASSERT_EQ(qb::test::RunProgram({"btrfs", "subvolume", "create", mount + "/@data"}, out), 0) << out;
    ASSERT_EQ(m_image.MountAgain("subvol=@data"), "");
  }
  ASSERT_TRUE(WriteFile(mount + "/old.txt", "old", O_CREAT));
  ASSERT_EQ(mkdir((mount + "/shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod((mount + "/shared").c_str(), 0777), 0);

  ASSERT_TRUE(m_monitor.Start(m_dir.File("monitor.err")));
  int32_t refusal = 0;
  ASSERT_TRUE(qb::test::WaitUntil([&] { return m_client.Connect(MonitorPortPath(), kWaitMs, refusal) == 0; }))
      << qb::test::ReadTextFile(m_dir.File("monitor.err"));
  EXPECT_EQ(Command(kCmdSetDbgOutFlags, 3), kStatusSuccess);
  EXPECT_EQ(Command(kCmdSetOpModeNormal, 1), kStatusSuccess);
  EXPECT_EQ(Command(kCmdSetWriteReportInterval, 30000), kStatusSuccess);
  ASSERT_EQ(Attach(mount), kStatusSuccess) << qb::test::ReadTextFile(m_dir.File("monitor.err"));
  EXPECT_EQ(Attach(mount), kStatusAlreadyAttached);

  ASSERT_TRUE(WriteFile(mount + "/new.txt", "new", O_CREAT | O_EXCL));
  ASSERT_TRUE(WriteFile(mount + "/old.txt", "changed", O_TRUNC));
  ASSERT_EQ(rename((mount + "/new.txt").c_str(), (mount + "/renamed.txt").c_str()), 0);
  ASSERT_EQ(unlink((mount + "/old.txt").c_str()), 0);
  // Another user makes a file in the shared folder (reached through a descriptor, since the
  // test's own folders are closed to that user).
  FileHandle shared = OpenFile(mount + "/shared", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(shared.IsOpen());
  const pid_t child = fork();
  if (child == 0) {
    const int fd = (setgid(kNobody) == 0 && setuid(kNobody) == 0)
                       ? ::openat(shared.Get(), "nobody.txt", O_WRONLY | O_CREAT | O_EXCL, 0600)
                       : -1;
    _exit(fd >= 0 && ::close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<Record> got;
  // The write of the open that made new.txt, closed at once, is told by its creation alone.
  const bool all = WaitForRecords({{kSmrCreated, mount + "/new.txt"},
                                   {kSmrModified, mount + "/old.txt"},
                                   {kSmrRenamed, mount + "/new.txt"},
                                   {kSmrDeleted, mount + "/old.txt"},
                                   {kSmrCreated, mount + "/shared/nobody.txt"}},
                                  got);
  std::string seen;
  for (const Record& r : got) seen += std::to_string(r.type) + " " + r.name + " -> " + r.dest + "\n";
  ASSERT_TRUE(all) << seen << qb::test::ReadTextFile(m_dir.File("monitor.err"));
  for (const Record& r : got) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.type == kSmrModified && r.name == mount + "/new.txt");
    EXPECT_EQ(r.flags & kSmrFlagQueueDumped, 0u);
    if (r.type == kSmrRenamed) {
      EXPECT_EQ(r.dest, mount + "/renamed.txt");
    }
    if (r.name == mount + "/old.txt" && r.type == kSmrModified) {
      EXPECT_EQ(r.writeLength, kSmrMappedWriteLength);
      EXPECT_EQ(r.writeOffset, kSmrMappedWriteOffset);
    }
    if (r.name == mount + "/shared/nobody.txt") {
      EXPECT_EQ(r.sid, qb::test::SidOf(kNobody));
    } else if (r.pid == static_cast<uint32_t>(getpid())) {
      EXPECT_EQ(r.sid, qb::test::SidOf(0));
    }
  }
  EXPECT_EQ(m_monitor.Stop(), 0) << qb::test::ReadTextFile(m_dir.File("monitor.err"));
}

// A client that went for good (a service killed) leaves no monitor behind.
TEST(MonitorProgramAlone, EndsWhenItsClientIsGoneForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
  qb::test::TempDir dir;
  MonitorProcess monitor;
  ASSERT_TRUE(monitor.Start(dir.File("monitor.err")));
  {
    FilterPortClient client{0};
    int32_t refusal = 0;
    ASSERT_TRUE(qb::test::WaitUntil([&] { return client.Connect(MonitorPortPath(), kWaitMs, refusal) == 0; }))
        << qb::test::ReadTextFile(dir.File("monitor.err"));
  }
  EXPECT_EQ(monitor.EndedWithin(30000), 0) << qb::test::ReadTextFile(dir.File("monitor.err"));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MonitorProgram,
                         ::testing::Values(FsCase{"ext4", false}, FsCase{"xfs", false}, FsCase{"btrfs", true}),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
