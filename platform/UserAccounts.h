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

// The account of uid in the system's database; false when it has none.
bool FindUserAccount(uint32_t uid, UserAccount& out);

// The password file of the machine: $QB_ROOT/etc/passwd when QB_ROOT is set and that file
// exists (tests point the users under the root), else "" for the system's database.
std::string MachinePasswdFile();

// The account of uid in MachinePasswdFile's database; false when it has none.
bool FindMachineAccount(uint32_t uid, UserAccount& out);

// FindUserAccount and FindMachineAccount for callers that act for the same few users file
// after file: an answer is kept for at most a second, and only while the password file it
// came from stays as it was (same file, size and times), so a change there is seen at once
// and one from another source within a second. A failure is never kept.
bool RecentUserAccount(uint32_t uid, UserAccount& out);
bool RecentMachineAccount(uint32_t uid, UserAccount& out);

// The account name of uid in the system's database, or "" when it has none.
std::string AccountNameOfUid(uint32_t uid);
// AccountNameOfUid for callers that ask for many files' owners in a row: an answer is kept
// for at most a second, and only while /etc/passwd stays as it was (same file, size and
// times), so a name changed there is seen at once and one from another source within a second.
std::string RecentAccountNameOfUid(uint32_t uid);

// Every group of the account, its primary group among them (getgrouplist); false when the
// group database cannot say.
bool AccountGroupIds(const UserAccount& account, std::vector<uint32_t>& out);

// AccountGroupIds for callers that act as the same few users file after file: an answer is
// kept for at most a second, and only while /etc/passwd and /etc/group stay as they were (same
// file, size and times), so a change there is seen at once and one from another source within
// a second. A failure is never kept.
bool RecentAccountGroupIds(const UserAccount& account, std::vector<uint32_t>& out);

// The id of the group groupName; false when the group database has no such group.
bool GroupIdOf(const std::string& groupName, uint32_t& gid);

// True when the account uid belongs to the group groupName, as its primary group or through
// the group database (getgrouplist). False when either is unknown.
bool IsUserInGroup(uint32_t uid, const std::string& groupName);

// Gives the object at path (never following a link) to the group groupName, keeping its
// owner; false with errno set (ENOENT when the group database has no such group).
bool SetFileGroup(const std::string& path, const std::string& groupName);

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

// Whether name is an account or group name the system's tools take: 1 to 32 of a-z, A-Z,
// 0-9, "_", "." and "-", not starting with "-".
bool IsValidAccountName(const std::string& name);

// Makes the system group when it is missing and, when user is not empty, adds user to it,
// through the system's own tools (groupadd, usermod). Under $QB_ROOT the tools edit the files
// of $QB_ROOT/etc instead of the machine's. False with message set when a name is refused
// or a tool fails; groupReady, when given, tells whether the group exists by then.
bool EnsureGroupMember(const std::string& group, const std::string& user, std::string& message,
                       bool* groupReady = nullptr);

}  // namespace qb::platform
