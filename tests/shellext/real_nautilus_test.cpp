// Nautilus 43 itself with the extension: in a private mount namespace a temp folder holding
// the module is bound over the file manager's extension folder, and Nautilus shows a folder
// on a virtual display with its own session bus. The scripted service must see the
// extension's hello and its status questions for the folder's items.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ShellExtHost.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/File.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace qb::test;

namespace {

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Root binds in a mount namespace of its own; anyone else needs a user namespace for it.
std::string UnshareCommand() { return geteuid() == 0 ? "unshare -m --propagation private" : "unshare -r -m --propagation private"; }

// Nautilus and everything it started run in their own session; stopping ends them all.
class NautilusRun {
 public:
  NautilusRun(const std::string& command, const std::string& output) {
    m_pid = fork();
    if (m_pid == 0) {
      setsid();
      execl("/bin/sh", "sh", "-c", (command + " >" + output + " 2>&1").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~NautilusRun() { Stop(); }

  bool Started() const { return m_pid > 0; }
  // True once the command ended by itself (it is reaped then).
  bool Ended() {
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      kill(-m_pid, SIGKILL);
      m_pid = -1;
    }
    return m_pid <= 0;
  }
  void Stop() {
    if (m_pid <= 0) return;
    kill(-m_pid, SIGTERM);
    if (!WaitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 10000)) {
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    // What the session bus started may outlive its parent for a moment.
    kill(-m_pid, SIGKILL);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

bool AskedAbout(FakeService& fake, const std::string& path) {
  for (const ReceivedMessage& m : fake.Received(MSG_GET_FILE_STATUS)) {
    if (m.items.size() >= 2 && std::get<std::string>(m.items[1]) == path) return true;
  }
  return false;
}

TEST(RealNautilus, ShowsAFolderWithTheExtensionAskingTheService) {
  for (const char* tool : {"nautilus", "xvfb-run", "dbus-run-session", "unshare"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system((UnshareCommand() + " true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no private mount namespace here (" << UnshareCommand() << " fails)";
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
  const std::string command =
      "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u LD_PRELOAD -u DBUS_SESSION_BUS_ADDRESS"
      " HOME=" + home + " XDG_RUNTIME_DIR=" + runtime + " GSK_RENDERER=cairo NO_AT_BRIDGE=1 GTK_A11Y=none"
      " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " +
      UnshareCommand() + " sh -c 'mount --bind \"$0\" \"$1\" && exec xvfb-run -a dbus-run-session -- nautilus --new-window \"$2\"' " +
      extensions + " " + QB_NAUTILUS_EXTENSION_DIR + " " + shown;
  const std::string output = dir.File("nautilus.out");
  NautilusRun nautilus(command, output);
  ASSERT_TRUE(nautilus.Started());

  const bool hello = WaitUntil([&] { return !fake.Clients().empty() || nautilus.Ended(); }, 60000) &&
                     !fake.Clients().empty();
  const bool asked = WaitUntil([&] { return AskedAbout(fake, shown + "/a.txt") && AskedAbout(fake, shown + "/sub/"); },
                               hello ? 60000 : 0);
  nautilus.Stop();
  const std::string diagnostics = "Nautilus said:\n" + ReadTextFile(output) + "\nthe extension's log:\n" +
                                  ReadTextFile(home + "/.local/state/quilletbackup/QBShellExt.log");
  ASSERT_TRUE(hello) << diagnostics;
  EXPECT_NE(fake.Received(MSG_HELLO).at(0).sender.find("_nautilus_"), std::string::npos)
      << fake.Received(MSG_HELLO).at(0).sender;
  EXPECT_TRUE(asked) << diagnostics;
}

}  // namespace
