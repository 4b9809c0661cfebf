// The extension seen from outside a file manager: a host of another name, the library's
// exports, registration, the checks it makes of its host and its user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "ShellExtHost.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "shellext/CCtxtMenu.h"
#include "shellext/CQBShellExtApp.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace qb::test;

namespace {

// Runs a program found on $PATH: its exit code, its output in out.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  // ChildProcess wants a path in argv[0], so env does the search of $PATH. A program that is not
  // found gives env's exit code 127, while -1 means that env did not start or did not end in time.
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  if (!child.Start(argv)) return -1;
  // Gives the program end of file at once, so one that reads its standard input does not wait for
  // more.
  child.CloseInput();
  const int code = child.Wait();
  // Read after Wait, which joins the reader threads, so the output is complete.
  if (out) *out = child.Output();
  return code;
}

// access follows symbolic links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The test program is not called nautilus, so the library loads but offers no types. The log must
// name this program's full path and show no attempt to create the service connection.
TEST(ShellExtLoad, AnotherHostGetsNoTypesAndNoServiceConnection) {
  std::string error;
  LoadedExtension* ext = LoadExtension(error);
  ASSERT_NE(ext, nullptr) << error;
  EXPECT_TRUE(ext->types.empty());
  const std::string log = ReadTextFile(ExtensionLog());
  EXPECT_NE(log.find("CQBShellExtApp::InitInstance() FAILING LOAD by " + qb::platform::ProgramDir() +
                     qb::platform::ProgramName()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Creating G_pService"), std::string::npos);
}

TEST(ShellExtLoad, ExportsOnlyTheModuleEntryPoints) {
  if (!ProgramOnPath("nm")) GTEST_SKIP() << "nm (binutils) is not installed";
  std::set<std::string> symbols;
  std::string listing;
  ASSERT_EQ(RunProgram({"nm", "-D", "--defined-only", QB_SHELLEXT_MODULE}, &listing), 0);
  size_t start = 0;
  // Takes the listing line by line, the last one also without a newline. The name is what follows
  // the last space: "0000000000001139 T nautilus_module_shutdown" gives
  // "nautilus_module_shutdown".
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    if (!line.empty()) symbols.insert(line.substr(line.find_last_of(' ') + 1));
    start = end + 1;
  }
  // Comparing whole sets catches a missing entry point as well as an extra exported symbol.
  EXPECT_EQ(symbols,
            (std::set<std::string>{"nautilus_module_initialize", "nautilus_module_list_types", "nautilus_module_shutdown"}));
}

// Only the last part of the path counts, and it must match exactly, case included. A folder called
// nautilus does not make the program in it a host.
TEST(ShellExtHostCheck, OnlyTheFileManagerIsAHost) {
  struct Case {
    const char* exe;
    bool host;
  } cases[] = {
      {"/usr/bin/nautilus", true},        {"/opt/gnome/bin/nautilus", true}, {"/usr/bin/nautilus.bin", true},
      {"/usr/bin/Nautilus", false},       {"/usr/bin/nautilus-desktop", false},
      {"/usr/bin/nemo", false},           {"/tmp/nautilus/notepad", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CQBShellExtApp::IsFileManagerHost(c.exe), c.host) << c.exe;
}

TEST(ShellExtHostCheck, OnlyAdministratorsMayChangeTypeRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
  EXPECT_TRUE(CCtxtMenu::MayChangeTypeRules());
  // Dropping root cannot be undone, so it happens in a child and the test process keeps its rights
  // for the tests that follow.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ordinary user without supplementary groups.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The exit code carries the result: 0 when the change is refused as expected, 1 when it is
    // allowed, 2 when the user could not be switched. _exit leaves without running the test
    // program's exit handlers in the child.
    _exit(CCtxtMenu::MayChangeTypeRules() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ShellExtRegistration, PlacesAndRemovesTheModuleAndTheEmblems) {
  const std::string script = std::string(QB_SHELLEXT_DIR) + "/QBShellExtRegister";
  // The paths go through UnderRoot, so the checks look below the same root as the product's own
  // code does.
  const std::string extensionDir = qb::platform::UnderRoot(QB_NAUTILUS_EXTENSION_DIR);
  const std::string emblemDir = qb::platform::UnderRoot("/usr/share/icons/hicolor/scalable/emblems");
  const std::string cache = qb::platform::UnderRoot("/usr/share/icons/hicolor/icon-theme.cache");
  const char* emblems[] = {"emblem-quilletbackup-backedup", "emblem-quilletbackup-pending",
                           "emblem-quilletbackup-failed"};

  ASSERT_EQ(RunProgram({script}), 0);
  std::string installed, built;
  ASSERT_TRUE(qb::platform::ReadFileToString(extensionDir + "/libQBShellExt.so", installed));
  ASSERT_TRUE(qb::platform::ReadFileToString(QB_SHELLEXT_MODULE, built));
  // Compared as a plain bool, so a failure does not print two whole binaries.
  EXPECT_TRUE(installed == built);
  for (const char* emblem : emblems) EXPECT_TRUE(Exists(emblemDir + "/" + emblem + ".svg")) << emblem;
  // The cache is expected only where the tool that writes it is installed.
  if (ProgramOnPath("gtk-update-icon-cache")) {
    EXPECT_TRUE(Exists(cache));
  }

  ASSERT_EQ(RunProgram({script, "-u"}), 0);
  EXPECT_FALSE(Exists(extensionDir + "/libQBShellExt.so"));
  for (const char* emblem : emblems) EXPECT_FALSE(Exists(emblemDir + "/" + emblem + ".svg")) << emblem;
  EXPECT_TRUE(Exists(extensionDir)) << "the file manager's folder stays";
  // An unknown option must end with code 2, which tells wrong usage apart from success.
  EXPECT_EQ(RunProgram({script, "--bogus"}), 2);
}

}  // namespace
