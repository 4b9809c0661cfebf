// Nautilus 43 itself with the extension: in a private mount namespace a temp folder holding
// the module is bound over the file manager's extension folder, and Nautilus shows a folder
// on a virtual display with its own session bus. The scripted service must see the
// extension's hello and its status questions for the folder's items. Also the virtual
// display's wrapper, ended as these runs are ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ShellExtHost.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/File.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace qb::test;

namespace {

// Root binds in a mount namespace of its own; anyone else needs a user namespace for it.
std::vector<std::string> Unshare() {
  if (geteuid() == 0) return {"unshare", "-m", "--propagation", "private"};
  return {"unshare", "-r", "-m", "--propagation", "private"};
}

// A command (Nautilus) and all it started run in a session of their own, which Stop ends as a
// whole. The session leader is reaped only after the whole session was killed, so its id (the
// session's and the group's) cannot have been reused when the group is signalled.
class SessionRun {
 public:
  explicit SessionRun(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"/usr/bin/env", "setsid"};
    argv.insert(argv.end(), command.begin(), command.end());
    if (m_child.Start(argv) && m_child.Pid() > 1) m_group = m_child.Pid();
    m_child.CloseInput();
  }
  ~SessionRun() { Stop(); }

  bool Started() const { return m_group > 1; }
  // Whether the command ended by itself; it stays unreaped.
  bool Ended() const {
    if (!Started()) return true;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(m_group), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == m_group;
  }
  void Stop() {
    if (!Started()) return;
    kill(-m_group, SIGTERM);
    WaitUntil([&] { return Ended(); }, 10000);
    kill(-m_group, SIGKILL);
    m_child.Wait(10000);
    m_group = 0;
  }
  std::string Said() const { return m_child.Output() + m_child.Errors(); }

 private:
  ChildProcess m_child;
  pid_t m_group = 0;
};

bool AskedAbout(FakeService& fake, const std::string& path) {
  for (const ReceivedMessage& m : fake.Received(MSG_GET_FILE_STATUS)) {
    if (m.items.size() >= 2 && std::get<std::string>(m.items[1]) == path) return true;
  }
  return false;
}

TEST(RealNautilus, ShowsAFolderWithTheExtensionAskingTheService) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the file manager is not built for ThreadSanitizer and cannot load a module that needs its runtime";
#endif
  for (const char* tool : {"nautilus", "Xvfb", "dbus-run-session", "unshare", "setsid"}) {
    if (!ProgramOnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  {
    std::vector<std::string> probe = {"/usr/bin/env"};
    for (const std::string& arg : Unshare()) probe.push_back(arg);
    probe.push_back("true");
    ChildProcess child;
    if (!child.Start(probe) || child.Wait() != 0) GTEST_SKIP() << "no private mount namespace here: " << child.Errors();
  }
  TempDir dir;
  const std::string extensions = dir.File("extensions");
  const std::string shown = dir.File("shown");
  const std::string home = dir.File("home");
  const std::string runtime = dir.File("runtime");
  for (const std::string& folder : {extensions, shown + "/sub", home, runtime}) {
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0700));
  }
  ASSERT_TRUE(WriteTextFile(shown + "/a.txt", "a"));
  std::string module;
  ASSERT_TRUE(qb::platform::ReadFileToString(QB_SHELLEXT_MODULE, module));
  ASSERT_TRUE(WriteTextFile(extensions + "/libQBShellExt.so", module));

  FakeService fake;
  ASSERT_TRUE(fake.Start());
  fake.SetStatus(shown + "/a.txt", StatusScript{2, 0, 0, true});

  // Preloading the sanitizer runtime deadlocks Nautilus 43 at start (in gettext's lock), so
  // in a sanitizer build the runtime comes in with the module, unchecked for link order.
  std::vector<std::string> command = {"env",
                                      "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME",
                                      "-u", "LD_PRELOAD", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                      "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                      "GSK_RENDERER=cairo", "NO_AT_BRIDGE=1", "GTK_A11Y=none",
                                      "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  for (const std::string& arg : Unshare()) command.push_back(arg);
  for (const std::string& arg :
       {std::string("sh"), std::string("-c"),
        std::string("mount --bind \"$1\" \"$2\" && exec \"$4\" dbus-run-session -- nautilus --new-window \"$3\""),
        std::string("sh"), extensions, std::string(QB_NAUTILUS_EXTENSION_DIR), shown,
        std::string(QB_VIRTUAL_DISPLAY)}) {
    command.push_back(arg);
  }
  SessionRun nautilus(command);
  ASSERT_TRUE(nautilus.Started());

  const bool hello = WaitUntil([&] { return !fake.Clients().empty() || nautilus.Ended(); }, 60000) &&
                     !fake.Clients().empty();
  const bool asked = hello && WaitUntil([&] {
                       return AskedAbout(fake, shown + "/a.txt") && AskedAbout(fake, shown + "/sub/");
                     }, 60000);
  nautilus.Stop();
  const std::string diagnostics = "Nautilus said:\n" + nautilus.Said() + "\nthe extension's log:\n" +
                                  ReadTextFile(home + "/.local/state/quilletbackup/QBShellExt.log");
  ASSERT_TRUE(hello) << diagnostics;
  const std::string sender = fake.Received(MSG_HELLO).at(0).sender;
  EXPECT_NE(sender.find("_nautilus_"), std::string::npos) << sender;
  EXPECT_TRUE(asked) << diagnostics;
}

// The wrapper's own folder is gone before its command runs, so a run ended as a whole leaves
// nothing in the temporary folder.
TEST(VirtualDisplay, ARunEndedAsAWholeLeavesNoFolderBehind) {
  for (const char* tool : {"Xvfb", "setsid"}) {
    if (!ProgramOnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir temp;
  SessionRun run({"env", "TMPDIR=" + temp.Path(), "sh", QB_VIRTUAL_DISPLAY, "sh", "-c",
                  "echo \"display $DISPLAY\"; exec sleep 60"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(WaitUntil([&] { return run.Said().find("display :") != std::string::npos || run.Ended(); }, 30000))
      << run.Said();
  run.Stop();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp.Path())) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
