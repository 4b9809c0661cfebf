/*
 * Runs the system's account tools as child processes and retries them until they exit with 0 or
 * the wait ends. Make records the name and ids and appends a line to the given password file;
 * Remove relies on the name and flag that Make left.
 */
#include "support/TestUser.h"

#include <pwd.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace qb::test {

int TestUser::Run(const std::vector<std::string>& argv, int waitMs) {
  ChildProcess child;
  return child.Start(argv) ? child.Wait(waitMs) : -1;
}

int TestUser::Make(const std::string& name, const std::string& home, const std::string& rootPasswd, int waitMs) {
  int code = -1;
  WaitUntil([&] {
    code = Run({"/usr/sbin/useradd", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin",
                "--user-group", name},
               waitMs);
    return code == 0;
  }, waitMs);
  if (code != 0) return code;
  m_name = name;
  // Set before the lookup and the file write, so that Remove still deletes the account when one of
  // those fails.
  m_made = true;
  const struct passwd* account = ::getpwnam(name.c_str());
  if (!account) return -1;
  m_uid = account->pw_uid;
  m_gid = account->pw_gid;
  const std::string line = name + ":x:" + std::to_string(m_uid) + ":" + std::to_string(m_gid) + "::" + home + ":/bin/sh\n";
  return WriteTextFile(rootPasswd, ReadTextFile(rootPasswd) + line) ? 0 : -1;
}

bool TestUser::Remove(int waitMs) {
  if (!m_made) return true;
  int code = -1;
  WaitUntil([&] { return (code = Run({"/usr/sbin/userdel", m_name}, waitMs)) == 0; }, waitMs);
  // A failed userdel keeps the flag, so Remove can be called again.
  m_made = code != 0;
  return code == 0;
}

}  // namespace qb::test
