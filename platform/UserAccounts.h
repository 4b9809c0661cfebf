// User accounts from the password database, and the reading of files that a user controls
// without following links. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qb::platform {

struct UserAccount {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
};

// Every account of passwdFile (the format of /etc/passwd) or, when passwdFile is empty, of
// the system's database, in file order. False (errno set) when the file cannot be opened.
bool ListUserAccounts(const std::string& passwdFile, std::vector<UserAccount>& out);

// The account name of uid in the system's database, or "" when it has none.
std::string AccountNameOfUid(uint32_t uid);

// True when the account uid belongs to the group groupName, as its primary group or through
// the group database (getgrouplist). False when either is unknown.
bool IsUserInGroup(uint32_t uid, const std::string& groupName);

// The account name of the owner of the object at path (never following a link), or ""
// when the path cannot be examined or its owner has no name.
std::string FileOwnerName(const std::string& path);

// Reads folder/relative into out, following no link below folder (the folder itself may be
// reached through links). False (errno set) when a component is missing or a link, the file
// is not a regular file, or it holds more than maxBytes.
bool ReadFileBelowNoLinks(const std::string& folder, const std::string& relative, std::string& out,
                          size_t maxBytes);

// The absolute path with ".", ".." and every link resolved; trailing components that do not
// exist yet are appended as written. No trailing "/" unless the result is "/". False for a
// relative path.
bool ResolvePath(const std::string& path, std::string& out);

}  // namespace qb::platform
