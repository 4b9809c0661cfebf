/*
 * Derives folder paths from the environment and fixed strings, creating nothing on disk. The
 * machine folders join Root() to a constant, while the user folders take an absolute path from a
 * variable, or else a default, and pass it through InRoot, which adds the root at most once and
 * makes the path end with a slash.
 */
#include "platform/Roots.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/File.h"

namespace qb::platform {

namespace {
// The environment variable name, "" when unset.
std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = Variable("HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // found->pw_dir points into buf, so it is copied into the returned string before buf goes.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_dir;
  return "/";
}

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// An absolute folder moved under the root, unless it is there already.
std::string InRoot(std::string dir) {
  std::string root = Root();
  // The slash in the comparison limits matches to whole names: with root "/t", "/t/x" stays as it
  // is but "/tmp" becomes "/t/tmp".
  if (!root.empty() && dir != root && dir.compare(0, root.size() + 1, root + "/") != 0) dir = root + dir;
  return WithSlash(dir);
}

// An XDG folder from its variable or the home-relative default, under the root.
std::string XdgDir(const char* var, const char* homeRelative) {
  std::string dir = Variable(var);
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + homeRelative;
  return InRoot(dir);
}
}  // namespace

std::string Root() {
  std::string root = WithoutTrailingSlash(Variable("QB_ROOT"));
  // A root of "/" counts as none, or "/etc/" would become "//etc/".
  if (root == "/") root.clear();
  return root;
}

std::string UnderRoot(const std::string& absolutePath) { return Root() + absolutePath; }

std::string CommonAppDataDir() { return UnderRoot("/var/lib/"); }
std::string ProductDataDir() { return UnderRoot("/var/lib/quilletbackup/"); }
std::string RunDir() { return UnderRoot("/run/quilletbackup/"); }
std::string EtcDir() { return UnderRoot("/etc/"); }
std::string MachineRegistryDir() { return ProductDataDir() + "registry/"; }
std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }
std::string TempFolder() {
  std::string dir = Variable("TMPDIR");
  return InRoot(dir.empty() || dir[0] != '/' ? "/tmp" : dir);
}
std::string UserStateDir() { return XdgDir("XDG_STATE_HOME", "/.local/state"); }

}  // namespace qb::platform
