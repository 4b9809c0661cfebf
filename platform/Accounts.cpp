/*
 * Turns a user id into an account name by asking the password database, and a path into its
 * owner's name by reading the owner's id from the object first. Failures come back as an empty
 * string.
 */
#include "platform/Accounts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qb::platform {

std::string AccountNameOfUid(uid_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // The entry did not fit, so the buffer doubles, from 4096 at most eight times to 1 MiB; ERANGE
    // at that size returns the empty name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::string();
    return found->pw_name;
  }
}

std::string FileOwnerName(const std::string& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return std::string();
  return AccountNameOfUid(st.st_uid);
}

}  // namespace qb::platform
