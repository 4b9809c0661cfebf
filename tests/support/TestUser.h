// A local user made for one test with the system's own tools (useradd, without a home folder
// of its own: the test names one and makes it), written into the password file under the
// test's root too, and taken away again (userdel) by Remove. One test thread uses it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qb::test {

class TestUser {
 public:
  TestUser() = default;
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // Makes the user name with home, waiting up to waitMs for the password file's lock that
  // other tests may hold; the exit code of useradd (0 when made), or -1 when it could not run.
  // A user made is added to rootPasswd (the password file under the test's root) as well.
  int Make(const std::string& name, const std::string& home, const std::string& rootPasswd, int waitMs);
  // Removes a user Make made; true when there was none or userdel took it.
  bool Remove(int waitMs);

  bool Made() const { return m_made; }
  const std::string& Name() const { return m_name; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }

 private:
  static int Run(const std::vector<std::string>& argv, int waitMs);

  std::string m_name;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_made = false;
};

}  // namespace qb::test
