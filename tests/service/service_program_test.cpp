// The built QBService run as a child process in the console mode ("-d") under a QB_ROOT of
// its own; its keys come from standard input, whose end stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/File.h"
#include "service/CQBService.h"
#include "support/ChildProcess.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/TestAcl.h"
#include "support/WaitUntil.h"

using qb::test::ChildProcess;
using qb::test::ReadTextFile;
using qb::test::WaitUntil;
namespace fs = std::filesystem;

namespace {

constexpr char kProgram[] = QB_SERVICE_PROGRAM;
constexpr char kAlreadyRunning[] = "QB service already running... exiting.";

// A machine of its own for each test: the root, its data folder and its registry.
class ServiceProgram : public ::testing::Test {
 protected:
  ServiceProgram() : m_root() {}

  std::string Root() const { return m_root.Path(); }
  std::string DataDir() const { return Root() + "/var/lib/quilletbackup/"; }
  std::string LogFile() const { return DataDir() + "QBService.log"; }
  std::string Value(const std::string& section, const std::string& name) const {
    return DataDir() + "registry/HKLM/Software/QuilletBackup/Service/" + section + "/" + name;
  }
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("QB_ROOT=" + Root());
    more.push_back("HOME=" + Root() + "/home/tester");
    return more;
  }
  void StoreValue(const std::string& section, const std::string& name, const std::string& line) {
    ASSERT_TRUE(qb::platform::MakeDirs(fs::path(Value(section, name)).parent_path(), 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(Value(section, name), line));
  }
  // A password database of one user whose home is in the root, so the service's user
  // profiles are the test's own.
  void OneUser() {
    ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/etc", 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(Root() + "/etc/passwd",
                                        "alice:x:1000:1000::" + Root() + "/home/alice:/bin/sh\n"));
    ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/home/alice", 0700));
  }

  // The account files of OneUser's machine, for -install to make its group in; skips the test
  // when the account tools cannot run.
  void AccountFiles() {
    if (::geteuid() != 0) GTEST_SKIP() << "the account tools need root, even in a moved root";
    if (::access("/usr/sbin/groupadd", X_OK) != 0) GTEST_SKIP() << "groupadd is not installed";
    OneUser();
    ASSERT_TRUE(qb::test::WriteTextFile(Root() + "/etc/group", "alice:x:1000:\n"));
    ASSERT_TRUE(qb::test::WriteTextFile(Root() + "/etc/gshadow", ""));
    ASSERT_TRUE(qb::test::WriteTextFile(Root() + "/etc/shadow", ""));
  }

  // The service laid out as an installation has it, its monitor and snapshot libraries beside
  // it in folder (made 0755), each file linked to the build's (copied where it cannot be) unless
  // there already; the program's path.
  std::string LayOut(const std::string& folder) {
    EXPECT_TRUE(qb::platform::MakeDirs(folder, 0755));
    for (const std::string& file : {std::string(kProgram), std::string(QB_MONITOR_PROGRAM),
                                    std::string(QB_SNAPLIB_DIR "/libSnapLib5.so"),
                                    std::string(QB_SNAPLIB_DIR "/libSnapLib6.so")}) {
      const fs::path to = fs::path(folder) / fs::path(file).filename();
      std::error_code ec;
      if (fs::exists(to, ec)) continue;
      fs::create_hard_link(file, to, ec);
      if (ec) {
        EXPECT_TRUE(fs::copy_file(file, to, ec)) << to << ": " << ec.message();
      }
    }
    return folder + "/QBService";
  }
  // The service laid out in the root's /opt/quilletbackup.
  std::string Installable() { return LayOut(Root() + "/opt/quilletbackup"); }

  // Starts the service in the console; true once it runs its console loop.
  bool StartConsole(ChildProcess& child, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {kProgram, "-d"});
    if (!child.Start(args, Env())) return false;
    return WaitUntil([&] { return child.Output().find("> ") != std::string::npos; }, 60000);
  }

  qb::test::TempDir m_root;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Canonical(int fd) {
  struct termios t {};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

}  // namespace

TEST_F(ServiceProgram, ASecondStartWithAnyOptionsEndsAt255AndLeavesTheServiceAlone) {
  ChildProcess service;
  ASSERT_TRUE(StartConsole(service)) << service.Output() << service.Errors();
  const std::string logBefore = ReadTextFile(LogFile());

  const std::vector<std::vector<std::string>> kStarts = {
      {}, {"-d"}, {"-stop"}, {"-install"}, {"-uninstall"}, {"-start"}, {"-loglevel", "3"}};
  for (const auto& options : kStarts) {
    std::vector<std::string> args = {kProgram};
    args.insert(args.end(), options.begin(), options.end());
    SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
    ChildProcess second;
    ASSERT_TRUE(second.Start(args, Env()));
    EXPECT_EQ(second.Wait(), 255);
    EXPECT_NE(second.Output().find(kAlreadyRunning), std::string::npos) << second.Output();
  }
  EXPECT_FALSE(fs::exists(Root() + "/etc/systemd/system/QBService.service"));
  EXPECT_EQ(ReadTextFile(LogFile()).find("CQBService::OnStop"), std::string::npos);
  EXPECT_EQ(ReadTextFile(LogFile()).substr(0, logBefore.size()), logBefore);

  service.Write("x");
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(ServiceProgram, AFirstStartSetsTheMachineUpAndLogsItsLifeCycle) {
  const std::string secret = "Hand-Set-Secret-3137";
  StoreValue("Settings", "HTest", "sz:" + secret + "\n");
  ChildProcess service;
  ASSERT_TRUE(StartConsole(service)) << service.Output() << service.Errors();
  service.Write("x");
  ASSERT_EQ(service.Wait(), 0) << service.Errors();

  const std::string guidLine = ReadTextFile(Value("Settings", "InstallGUID"));
  std::smatch guid;
  ASSERT_TRUE(std::regex_match(guidLine, guid, std::regex("sz:([0-9a-f-]{36})\n"))) << guidLine;
  EXPECT_EQ(
      ReadTextFile(DataDir() + "registry/HKCR/{42D23AA8-A4EA-4FB6-8108-F82A49366159}/ClassID"),
      guidLine);
  EXPECT_EQ(ReadTextFile(Value("Install", "bRegInitialized")), "dword:00000001\n");
  EXPECT_EQ(ReadTextFile(Value("Install", "AppDataDir")), "sz:" + DataDir() + "\n");
  EXPECT_EQ(ReadTextFile(Value("Install", "AppPath")),
            "sz:" + fs::path(kProgram).parent_path().string() + "/\n");
  EXPECT_EQ(ReadTextFile(Value("Settings", "HTest")), "sz:noval\n");
  for (const char* copy : {"", "2", "3"}) {
    EXPECT_TRUE(fs::exists(DataDir() + "BackupData1.dat" + copy)) << copy;
  }

  const std::string log = ReadTextFile(LogFile());
  for (const std::string& line :
       {std::string("CQBService  startup"), std::string("logging initialized"),
        "Client GUID = " + guid[1].str(), std::string("Software Version = 1.00.00.077"),
        std::string(" ****** User Settings ******"), std::string("   BackupType        : 1"),
        std::string("FileListLoadTime = "), std::string("CQBService::OnStop\r\n"),
        std::string("CQBService::OnStop finished")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_LT(log.find("CQBService  startup"), log.find("CQBService::OnStop finished"));
  // Nothing in the data folder is readable by others, the secret least of all.
  for (const auto& entry : fs::recursive_directory_iterator(DataDir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadTextFile(entry.path()).find(secret), std::string::npos) << entry.path();
    struct stat file {};
    ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 077, 0u) << entry.path();
  }
  EXPECT_EQ((service.Output() + service.Errors()).find(secret), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(DataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Values damaged in the store are named in the log, each with the default the service uses
// instead, and stay as they were stored.
TEST_F(ServiceProgram, ValuesThatCannotBeReadAreLoggedWithTheDefaultTaken) {
  struct Case {
    const char* section;
    const char* name;
    std::string stored;
    const char* taken;
  };
  const Case cases[] = {
      {"Settings", "MaxJobsQueued", "a handful\n", "the default 5 is used"},
      {"State", "JTWakeupMsNormal", "", "the default 10000 is used"},
      {"Settings", "MinForcedShadowCopySizeMB", "dword:0000009", "the default 150 is used"},  // "dword:00000096" cut
  };
  for (const Case& c : cases) StoreValue(c.section, c.name, c.stored);
  ChildProcess service;
  ASSERT_TRUE(StartConsole(service)) << service.Output() << service.Errors();
  service.Write("x");
  ASSERT_EQ(service.Wait(), 0) << service.Errors();

  const std::string log = ReadTextFile(LogFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = log.find(std::string("value \"") + c.name + "\"");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
    const size_t begin = log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("Service\\") + c.section), std::string::npos) << line;
    EXPECT_NE(line.find(c.taken), std::string::npos) << line;
    EXPECT_EQ(ReadTextFile(Value(c.section, c.name)), c.stored);
  }
}

// A snapshot a crash left behind goes at the next start, before any job could ask for one.
TEST_F(ServiceProgram, ASnapshotACrashLeftIsDeletedAtTheStart) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string set = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  const std::string snap = "{1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  const std::string store = mount.Path() + "/.QBSnapshots";
  ASSERT_TRUE(qb::platform::MakeDirs(store + "/" + set + "/" + snap, 0700));
  ASSERT_TRUE(qb::test::WriteTextFile(store + "/" + set + "/" + snap + "/big.bin", "left by a crash"));
  StoreValue("State", "VSSSnapshotSetID", "sz:" + set + "\n");
  StoreValue("State", "VSSSnapshotID", "sz:" + snap + "\n");
  ChildProcess service;
  ASSERT_TRUE(StartConsole(service)) << service.Output() << service.Errors();
  EXPECT_FALSE(fs::exists(store));
  service.Write("x");
  ASSERT_EQ(service.Wait(), 0) << service.Errors();
  EXPECT_EQ(ReadTextFile(Value("State", "VSSSnapshotID")), "sz:\n");
  EXPECT_EQ(ReadTextFile(Value("State", "VSSOrphanedSnapshots")), "sz:\n");
  EXPECT_NE(ReadTextFile(LogFile()).find("CleanUpOrphans() DETECTED ORPHANED SHAPSHOT"), std::string::npos);
}

TEST_F(ServiceProgram, ConsoleKeysOnlyXToLowerXActAndTheEndOfInputStops) {
  ChildProcess service;
  ASSERT_TRUE(StartConsole(service)) << service.Errors();
  EXPECT_EQ(service.Output().rfind("Service is running, press x to stop.\n", 0), 0u) << service.Output();
  // The first prompt follows the usage text of the first 'h'.
  EXPECT_EQ(Count(service.Output(), "QBService Usage: <options>"), 1u);

  service.Write("t");
  ASSERT_TRUE(
      WaitUntil([&] { return service.Output().find("smr tracing now") != std::string::npos; }));
  EXPECT_NE(service.Output().find("smr tracing now enabled "), std::string::npos);
  service.Write("t");
  ASSERT_TRUE(
      WaitUntil([&] { return service.Output().find("now disabled ") != std::string::npos; }));

  // Digits, Enter and keys outside 'X' to 'x' are taken and change nothing.
  const size_t prompts = Count(service.Output(), "> ");
  service.Write("5\n\r W{h");
  ASSERT_TRUE(WaitUntil([&] { return Count(service.Output(), "> ") >= prompts + 7; }));
  EXPECT_EQ(Count(service.Output(), "QBService Usage: <options>"), 2u);  // only the 'h'
  EXPECT_EQ(Count(service.Output(), "smr tracing now"), 2u);

  service.CloseInput();
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_NE(ReadTextFile(LogFile()).find("CQBService::OnStop finished"), std::string::npos);

  ChildProcess upper;
  ASSERT_TRUE(StartConsole(upper));
  upper.Write("X");
  EXPECT_EQ(upper.Wait(), 0);
}

TEST_F(ServiceProgram, LoggingOptionsDecideTheLogFileAndItsLevel) {
  struct Case {
    std::vector<std::string> args;
    std::string logFile;  // "" : no log file at all
    bool infoLines;
  };
  const std::string own = Root() + "/own.log";
  const Case kCases[] = {
      {{}, LogFile(), true},
      {{"-nolog"}, "", true},
      {{"-nolog", "-logfile", own}, own, true},
      {{"-logfile", own, "-nolog"}, "", true},
      {{"-loglevel", "7"}, LogFile(), true},
      {{"-loglevel", "2"}, LogFile(), false},
      {{"-loglevel", "2", "-loglevel"}, LogFile(), false},
  };
  for (const Case& c : kCases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    qb::platform::RemoveFile(LogFile());
    qb::platform::RemoveFile(own);
    ChildProcess service;
    ASSERT_TRUE(StartConsole(service, c.args)) << service.Errors();
    service.Write("x");
    ASSERT_EQ(service.Wait(), 0);
    EXPECT_EQ(fs::exists(LogFile()), c.logFile == LogFile());
    EXPECT_EQ(fs::exists(own), c.logFile == own);
    if (c.logFile.empty()) continue;
    const std::string log = ReadTextFile(c.logFile);
    EXPECT_EQ(log.find("CQBService::OnStop finished") != std::string::npos, c.infoLines);
  }
}

TEST_F(ServiceProgram, DebuggerOutputStaysOnOnlyWhenTheOptionsAskForIt) {
  // Before the log exists a line goes only to the debugger output (standard error), which is
  // on at the start and, after each walk of the options, only when "-debugout" was named.
  for (bool debugOut : {false, true}) {
    SCOPED_TRACE(debugOut);
    std::vector<std::string> args = {"-loglevel"};
    if (debugOut) args.insert(args.begin(), "-debugout");
    ChildProcess service;
    ASSERT_TRUE(StartConsole(service, args));
    service.Write("x");
    ASSERT_EQ(service.Wait(), 0);
    EXPECT_EQ(Count(service.Errors(), "-loglevel requires numeric arg"), debugOut ? 2u : 1u)
        << service.Errors();
  }
}

TEST_F(ServiceProgram, DesktopEntriesAreNamedAtStartOneLevelDeep) {
  OneUser();
  const std::string desktop = Root() + "/home/alice/Desktop/";
  ASSERT_TRUE(qb::platform::MakeDirs(desktop + "folder/inner", 0700));
  ASSERT_TRUE(qb::test::WriteTextFile(desktop + "note.txt", "n"));
  ASSERT_TRUE(qb::test::WriteTextFile(desktop + "folder/deep.txt", "d"));
  ChildProcess service;
  ASSERT_TRUE(StartConsole(service));
  service.Write("x");
  ASSERT_EQ(service.Wait(), 0);
  const std::string log = ReadTextFile(LogFile());
  const std::string line = "CQBService::OnInitialize() Shell Notifying for ";
  EXPECT_NE(log.find(line + desktop + "note.txt\r\n"), std::string::npos);
  EXPECT_NE(log.find(line + desktop + "folder\r\n"), std::string::npos);
  EXPECT_EQ(Count(log, line), 2u);
}

TEST_F(ServiceProgram, AViewerItStartedNeverKeepsTheInstanceLock) {
  const std::string pids = Root() + "/viewer.pids";
  const std::string viewer = Root() + "/viewer.sh";
  ASSERT_TRUE(qb::test::WriteTextFile(
      viewer, "#!/bin/sh\necho $$ >> " + pids + "\nexec sleep 120 </dev/null >/dev/null 2>&1\n"));
  ASSERT_EQ(::chmod(viewer.c_str(), 0755), 0);

  ChildProcess service;
  ASSERT_TRUE(StartConsole(service, {"-dbgview", viewer}));
  // Both walks of the options start one.
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadTextFile(pids), "\n") == 2; }));
  std::vector<pid_t> started;
  for (size_t at = 0, end; (end = ReadTextFile(pids).find('\n', at)) != std::string::npos;
       at = end + 1) {
    started.push_back(std::stoi(ReadTextFile(pids).substr(at, end - at)));
  }
  ASSERT_EQ(started.size(), 2u);
  // No descriptor of a viewer names the lock file.
  ASSERT_TRUE(WaitUntil([&] {
    return fs::read_symlink("/proc/" + std::to_string(started[0]) + "/exe").filename() == "sleep";
  }));
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(started[0]) + "/fd")) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fd.path(), ec).string().find("QBService.instance"),
              std::string::npos);
  }
  service.Write("x");
  EXPECT_EQ(service.Wait(), 0);

  // The first viewer outlives the service; the lock went with the service all the same.
  EXPECT_EQ(::kill(started[0], 0), 0);
  ChildProcess again;
  ASSERT_TRUE(StartConsole(again)) << again.Output();
  again.Write("x");
  EXPECT_EQ(again.Wait(), 0);
  for (pid_t pid : started) ::kill(pid, SIGKILL);
}

TEST_F(ServiceProgram, TheTerminalComesBackAfterAStopAndAfterATerminationSignal) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "x");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ChildProcess service;
    ASSERT_TRUE(service.Start({kProgram, "-d"}, Env(), slave));
    ASSERT_TRUE(WaitUntil([&] { return service.Output().find("> ") != std::string::npos; }, 60000));
    // While the console waits for a key the terminal gives single keys.
    ASSERT_TRUE(WaitUntil([&] { return !Canonical(slave); }));
    if (bySignal) {
      ::kill(service.Pid(), SIGTERM);
      EXPECT_EQ(service.Wait(), 0);
    } else {
      ASSERT_EQ(::write(master, "x", 1), 1);
      EXPECT_EQ(service.Wait(), 0);
    }
    EXPECT_TRUE(Canonical(slave));
    ::close(master);
    ::close(slave);
  }
}

TEST_F(ServiceProgram, SigtermAndCtrlCStopLikeTheStopKeyAndWriteTheCatalogue) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    ChildProcess service;
    ASSERT_TRUE(StartConsole(service)) << service.Output() << service.Errors();
    // Whatever the start wrote of the catalogue goes, so only the stop can write it.
    for (const char* copy : {"", "2", "3"}) fs::remove(DataDir() + "BackupData1.dat" + copy);
    const size_t stopsBefore = Count(ReadTextFile(LogFile()), "CQBService::OnStop finished");

    ::kill(service.Pid(), signal);
    EXPECT_EQ(service.Wait(), 0) << service.Errors();
    EXPECT_EQ(Count(ReadTextFile(LogFile()), "CQBService::OnStop finished"), stopsBefore + 1);
    for (const char* copy : {"", "2", "3"}) {
      EXPECT_TRUE(fs::exists(DataDir() + "BackupData1.dat" + copy)) << copy;
    }
  }
}

TEST_F(ServiceProgram, InstallWritesTheUnitAndPutsTheInstallingUserInTheGroup) {
  AccountFiles();
  if (HasFatalFailure() || IsSkipped()) return;
  ChildProcess install;
  ASSERT_TRUE(install.Start({Installable(), "-install", "a b"}, Env({"SUDO_USER=alice"})));
  EXPECT_EQ(install.Wait(), 0) << install.Output() << install.Errors();
  const std::string unit = ReadTextFile(Root() + "/etc/systemd/system/QBService.service");
  EXPECT_NE(unit.find("a b"), std::string::npos) << unit;
  const std::string groups = ReadTextFile(Root() + "/etc/group");
  EXPECT_TRUE(std::regex_search(groups, std::regex("\nquilletbackup:x:[0-9]+:alice\n"))) << groups;
  EXPECT_NE(install.Output().find("Added alice to the group \"quilletbackup\""), std::string::npos)
      << install.Output();
  // The settings exist in every mode.
  EXPECT_EQ(ReadTextFile(Value("Install", "bRegInitialized")), "dword:00000001\n");
}

// Without its group only root could change the settings: an install that cannot make it, or
// cannot put the installing user in it, fails, says why and what to do, and leaves no unit
// behind, so that the next -install is a whole one.
TEST_F(ServiceProgram, InstallFailsAndSaysWhyWhenTheGroupCannotBeMade) {
  struct Case {
    const char* name;
    const char* user;
    const char* why;     // in the errors
    const char* advice;  // in the errors
    const char* wrong;   // not in the errors
  };
  const Case cases[] = {
      {"no group", "alice", "Could not set up the group \"quilletbackup\": groupadd quilletbackup failed",
       "usermod -a -G quilletbackup", nullptr},
      {"no such user", "nobody-here", "Could not add nobody-here to the group \"quilletbackup\": usermod",
       "usermod -a -G quilletbackup nobody-here", "groupadd --system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFiles();
    if (HasFatalFailure() || IsSkipped()) return;
    if (std::string(c.name) == "no group") {
      // The account tools cannot open a group file that is a folder.
      fs::remove(Root() + "/etc/group");
      fs::create_directory(Root() + "/etc/group");
    }
    const std::string unit = Root() + "/etc/systemd/system/QBService.service";
    ChildProcess install;
    ASSERT_TRUE(install.Start({Installable(), "-install"}, Env({std::string("SUDO_USER=") + c.user})));
    EXPECT_EQ(install.Wait(), CQBService::kExitNoGroup) << install.Output() << install.Errors();
    EXPECT_NE(install.Errors().find(c.why), std::string::npos) << install.Errors();
    EXPECT_NE(install.Errors().find(c.advice), std::string::npos) << install.Errors();
    if (c.wrong) {
      EXPECT_EQ(install.Errors().find(c.wrong), std::string::npos) << install.Errors();
    }
    EXPECT_EQ(install.Output().find("Added "), std::string::npos) << install.Output();
    EXPECT_FALSE(fs::exists(unit)) << "the next -install would find it installed already";
    fs::remove_all(Root() + "/etc/group");
  }
}

TEST_F(ServiceProgram, HelpListsTheModesAndOptionsAndStartsNothing) {
  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    ChildProcess service;
    ASSERT_TRUE(service.Start({kProgram, help}, Env()));
    EXPECT_EQ(service.Wait(), 0);
    for (const char* option : {"-install", "-uninstall", "-start", "-stop", "-d", "-log", "-nolog", "-logfile",
                               "-loglimit", "-loglevel", "-debugout", "-nodebugout", "-dbgview"}) {
      EXPECT_NE(service.Output().find(std::string("  ") + option), std::string::npos) << option;
    }
  }
  EXPECT_FALSE(fs::exists(DataDir()));
}

// "cmake --install" of the service's part under a prefix of the test's own.
TEST_F(ServiceProgram, AnInstalledServiceHasItsMonitorAndLibrariesBesideItAndItsUnitStartsIt) {
  const std::string prefix = Root() + "/opt/qb";
  ChildProcess cmake;
  ASSERT_TRUE(cmake.Start({QB_CMAKE_COMMAND, "--install", QB_BUILD_DIR, "--component", "service",
                           "--prefix", prefix}));
  ASSERT_EQ(cmake.Wait(120000), 0) << cmake.Output() << cmake.Errors();
  const std::string folder = prefix + "/libexec/quilletbackup/";
  for (const char* name : {"QBService", "QuilletBackupMonitor", "libSnapLib6.so", "libSnapLib5.so"}) {
    EXPECT_TRUE(fs::is_regular_file(folder + name)) << name;
  }
  EXPECT_EQ(fs::read_symlink(prefix + "/sbin/QBService"), "../libexec/quilletbackup/QBService");

  AccountFiles();
  if (HasFatalFailure() || IsSkipped()) return;
  // Through the link, as a user would type it: the unit starts the installed program.
  ChildProcess install;
  ASSERT_TRUE(install.Start({prefix + "/sbin/QBService", "-install"}, Env({"SUDO_USER=alice"})));
  EXPECT_EQ(install.Wait(), 0) << install.Output() << install.Errors();
  EXPECT_EQ(install.Errors().find("needs beside it"), std::string::npos) << install.Errors();
  const std::string unit = ReadTextFile(Root() + "/etc/systemd/system/QBService.service");
  EXPECT_NE(unit.find("ExecStart=\"" + folder + "QBService\""), std::string::npos) << unit;
}

// Every file "cmake --install" puts down is in its manifest, the link on the administrator's
// path among them, so that removing by the manifest leaves nothing behind; and the desktop
// entries run the tray program by the path it was installed at, which need not be on PATH.
TEST_F(ServiceProgram, TheInstallManifestListsEveryFileAndTheEntriesRunTheInstalledProgram) {
  const struct {
    std::string prefix;
    std::string exec;
  } cases[] = {
      {"/usr/local", "Exec=/usr/local/bin/QuilletBackupClient"},
      {"/opt/quillet backup", "Exec=\"/opt/quillet backup/bin/QuilletBackupClient\""},
      // Inside the quotes " ` $ take a backslash each, and every backslash is doubled again.
      {R"(/opt/q"c`d$e)", R"(Exec="/opt/q\\"c\\`d\\$e/bin/QuilletBackupClient")"},
  };
  // What the install may leave in the build tree: the manifest, never a folder (an install run
  // as root would leave it root's).
  auto buildFolders = [] {
    std::set<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(QB_BUILD_DIR); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it.depth() == 0 && (name == "test-artifacts" || name == "Testing")) it.disable_recursion_pending();
      if (it->is_directory() && !it->is_symlink()) folders.insert(it->path().string());
    }
    return folders;
  };
  const std::set<std::string> foldersBefore = buildFolders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string destdir = Root() + "/dest";
    qb::test::RemoveTree(destdir);
    ChildProcess cmake;
    ASSERT_TRUE(cmake.Start({QB_CMAKE_COMMAND, "--install", QB_BUILD_DIR, "--prefix", c.prefix},
                            {"DESTDIR=" + destdir}));
    ASSERT_EQ(cmake.Wait(120000), 0) << cmake.Output() << cmake.Errors();

    std::set<std::string> listed;
    std::istringstream manifest(ReadTextFile(std::string(QB_BUILD_DIR) + "/install_manifest.txt"));
    for (std::string line; std::getline(manifest, line);) listed.insert(line);
    std::set<std::string> installed;
    for (const auto& entry : fs::recursive_directory_iterator(destdir)) {
      if (!entry.is_directory() || entry.is_symlink()) installed.insert(entry.path().string().substr(destdir.size()));
    }
    EXPECT_EQ(listed, installed);
    const std::string link = c.prefix + "/sbin/QBService";
    EXPECT_TRUE(listed.count(link)) << link;
    EXPECT_TRUE(fs::is_symlink(destdir + link));

    const std::string autostart = destdir + "/etc/xdg/autostart/quilletbackup-tray.desktop";
    const std::string menu = destdir + c.prefix + "/share/applications/quilletbackup-control-center.desktop";
    EXPECT_NE(ReadTextFile(autostart).find("\n" + c.exec + "\n"), std::string::npos) << ReadTextFile(autostart);
    EXPECT_NE(ReadTextFile(menu).find("\n" + c.exec + " -show\n"), std::string::npos) << ReadTextFile(menu);
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
      for (const std::string& entry : {autostart, menu}) {
        ChildProcess check;
        ASSERT_TRUE(check.Start({"/usr/bin/desktop-file-validate", entry}));
        EXPECT_EQ(check.Wait(), 0) << entry << ": " << check.Output() << check.Errors();
      }
    }
  }
  qb::test::RemoveTree(Root() + "/dest");
  std::set<std::string> made;
  std::ranges::set_difference(buildFolders(), foldersBefore, std::inserter(made, made.end()));
  EXPECT_TRUE(made.empty()) << "the install made " << *made.begin();
}

// The Exec line of a desktop entry for a program path with each character that desktop
// entries escape (a backslash cannot be in an install prefix: CMake takes it for a separator).
TEST_F(ServiceProgram, DesktopEntriesQuoteEveryReservedCharacterOfTheProgramPath) {
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/opt/qb/bin/QuilletBackupClient", "Exec=/opt/qb/bin/QuilletBackupClient"},
      {"/opt/q b/bin/QuilletBackupClient", R"(Exec="/opt/q b/bin/QuilletBackupClient")"},
      {R"(/opt/q\b/x)", R"(Exec="/opt/q\\\\b/x")"},
      {R"(/opt/q"b/x)", R"(Exec="/opt/q\\"b/x")"},
      {"/opt/q`b/x", R"(Exec="/opt/q\\`b/x")"},
      {"/opt/q$b/x", R"(Exec="/opt/q\\$b/x")"},
      {"/opt/100%/x", R"(Exec="/opt/100%%/x")"},
  };
  const std::string script = Root() + "/entry.cmake";
  ASSERT_TRUE(qb::test::WriteTextFile(script,
                                      "include(\"" QB_SOURCE_DIR "/cmake/InstallDesktopEntry.cmake\")\n"
                                      "qb_install_desktop_entry(\"${entry}\" \"${destination}\" \"${program}\")\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string destination = Root() + "/entries";
    qb::test::RemoveTree(destination);
    ChildProcess cmake;
    ASSERT_TRUE(cmake.Start({QB_CMAKE_COMMAND, "-Dentry=" QB_SOURCE_DIR "/resources/desktop/quilletbackup-tray.desktop",
                             "-Ddestination=" + destination, "-Dprogram=" + c.program, "-P", script}));
    ASSERT_EQ(cmake.Wait(60000), 0) << cmake.Output() << cmake.Errors();
    const std::string entry = ReadTextFile(destination + "/quilletbackup-tray.desktop");
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
  }
}

// -install and -uninstall tell the user what they did, also when there was nothing to do, and
// print no trace lines.
TEST_F(ServiceProgram, InstallAndUninstallSayWhatTheyDidWithoutTraceLines) {
  const std::string unit = Root() + "/etc/systemd/system/QBService.service";
  const std::string program = Installable();
  auto run = [&](const std::string& mode, int expectedCode) {
    ChildProcess child;
    EXPECT_TRUE(child.Start({program, mode}, Env({"SUDO_USER=alice"})));
    EXPECT_EQ(child.Wait(), expectedCode) << mode << ": " << child.Output() << child.Errors();
    const std::string printed = child.Output() + child.Errors();
    for (const char* level : {"INFO (", "WARN (", "ERROR("}) {
      EXPECT_EQ(printed.find(level), std::string::npos) << mode << " printed a trace line:\n" << printed;
    }
    return child.Output();
  };
  EXPECT_EQ(run("-uninstall", 0), "QBService is not installed (" + unit + " does not exist); nothing to remove.\n");

  AccountFiles();
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(run("-install", 0).rfind("Wrote " + unit, 0), 0u);
  EXPECT_EQ(run("-install", 1).rfind("QBService is installed already; -uninstall removes it.\n", 0), 0u);
  // What the removal leaves is named, with the way to remove it.
  const std::string removed = run("-uninstall", 0);
  EXPECT_EQ(removed.rfind("Removed " + unit + "\n", 0), 0u) << removed;
  // Every folder the install made is named, the settings folder of its user (root's) too.
  const std::string userSettings = Root() + "/home/tester/.config/quilletbackup/";
  ASSERT_TRUE(fs::is_directory(userSettings)) << "the install no longer makes it: mend this row";
  for (const std::string& part : {"the data folder " + DataDir(), Root() + "/run/quilletbackup/",
                                  "the user settings folder " + userSettings, std::string("groupdel quilletbackup"),
                                  "rm -r " + DataDir() + " " + Root() + "/run/quilletbackup/ " + userSettings + ";"}) {
    EXPECT_NE(removed.find(part), std::string::npos) << part << " in " << removed;
  }
  EXPECT_FALSE(fs::exists(unit));
}

// A root unit must not start a program that misses what it loads, or that someone but root
// could replace: such an install is refused, says why, and makes nothing on the machine.
TEST_F(ServiceProgram, InstallIsRefusedAndMakesNothingWhereTheProgramIsIncompleteOrOthersCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root owns the folders of an installable program";
  struct Case {
    const char* name;
    std::function<std::string()> program;  // lays the folder out
    std::string why;                       // in the errors
  };
  const std::string opt = Root() + "/opt";
  const std::string folder = opt + "/quilletbackup";
  const Case cases[] = {
      // The build folder holds the service without the monitor and the libraries beside it.
      {"build folder", [] { return std::string(kProgram); },
       "needs beside it: QuilletBackupMonitor, libSnapLib6.so, libSnapLib5.so."},
      {"folder writable by all", [&] {
         const std::string program = Installable();
         fs::permissions(folder, fs::perms::all);
         return program;
       },
       "someone but root can change " + folder + ","},
      {"folder of a user", [&] {
         const std::string program = Installable();
         EXPECT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
         return program;
       },
       "someone but root can change " + folder + ","},
      {"folder above writable by its group", [&] {
         const std::string program = Installable();
         EXPECT_EQ(::chown(opt.c_str(), 0, 1000), 0);
         fs::permissions(opt, fs::perms::group_write, fs::perm_options::add);
         return program;
       },
       "someone but root can change " + opt + ","},
      // With an ACL the group bits are its mask: root's group and mode 0775 say nothing. ""
      // where the file system keeps no ACLs.
      {"folder a user may write by an ACL", [&] {
         const std::string program = Installable();
         return qb::test::GrantUserByAcl(folder, 1000, 7) ? program : std::string();
       },
       "someone but root can change " + folder + ","},
      {"folder above a user may write by an ACL", [&] {
         const std::string program = Installable();
         return qb::test::GrantUserByAcl(opt, 1000, 7) ? program : std::string();
       },
       "someone but root can change " + opt + ","},
      {"program a user may write by an ACL", [&] {
         const std::string program = Installable();
         // A copy of its own: the laid-out program is a link to the build's.
         fs::remove(program);
         EXPECT_TRUE(fs::copy_file(kProgram, program));
         return qb::test::GrantUserByAcl(program, 1000, 6) ? program : std::string();
       },
       "someone but root can change " + folder + "/QBService,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(opt);
    const std::string program = c.program();
    if (program.empty()) {
      std::printf("%s: the file system keeps no ACLs, not run\n", c.name);
      continue;
    }
    ChildProcess install;
    ASSERT_TRUE(install.Start({program, "-install"}, Env({"SUDO_USER=alice"})));
    EXPECT_EQ(install.Wait(), CQBService::kExitNotInstallable) << install.Output() << install.Errors();
    EXPECT_NE(install.Errors().find(c.why), std::string::npos) << install.Errors();
    for (const fs::directory_entry& entry : fs::directory_iterator(Root())) {
      EXPECT_EQ(entry.path(), opt) << "the refused install made it";
    }
  }
  // A root folder with the sticky bit above it is root's all the same.
  fs::remove_all(opt);
  const std::string program = Installable();
  fs::permissions(opt, fs::perms::all | fs::perms::sticky_bit);
  AccountFiles();
  if (HasFatalFailure() || IsSkipped()) return;
  ChildProcess install;
  ASSERT_TRUE(install.Start({program, "-install"}, Env({"SUDO_USER=alice"})));
  EXPECT_EQ(install.Wait(), 0) << install.Output() << install.Errors();
  EXPECT_TRUE(fs::exists(Root() + "/etc/systemd/system/QBService.service"));
}

// A removal that finds nothing to remove leaves the machine as it was: no data folder, no
// run folder, nothing in root's home.
TEST_F(ServiceProgram, UninstallWithNothingInstalledMakesNothing) {
  ChildProcess uninstall;
  ASSERT_TRUE(uninstall.Start({kProgram, "-uninstall"}, Env()));
  EXPECT_EQ(uninstall.Wait(), 0) << uninstall.Output() << uninstall.Errors();
  EXPECT_NE(uninstall.Output().find("nothing to remove"), std::string::npos) << uninstall.Output();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Root())) {
    ADD_FAILURE() << "made " << entry.path();
  }
}

// A start, a stop or a service run that finds nothing installed, or no manager to run under,
// says what is wrong and what to do, fails, and makes nothing on the machine.
TEST_F(ServiceProgram, ModesThatCannotRunSayWhatToDoAndMakeNothing) {
  const struct {
    std::vector<std::string> args;
    const char* said;  // a part of what it prints on standard error
  } cases[] = {
      {{}, "-d runs it in the console"},
      {{"-start"}, "-install installs it"},
      {{"-stop"}, "-install installs it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kProgram);
    const std::string mode = c.args.empty() ? "no mode" : c.args[0];
    ChildProcess child;
    ASSERT_TRUE(child.Start(args, Env()));
    EXPECT_NE(child.Wait(), 0) << mode << ": " << child.Output() << child.Errors();
    EXPECT_NE(child.Errors().find(c.said), std::string::npos) << mode << ": " << child.Errors();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Root())) {
      ADD_FAILURE() << mode << " made " << entry.path();
    }
  }
}
