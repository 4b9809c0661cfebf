// What a local user may do with a path, decided by the kernel with that user's own identity
// (uid, primary and supplementary groups; ACLs count), for a service that runs as root and
// acts for users. The calling thread takes the user's file-system identity for one check (or
// one run of checks) and gives it back at once; the rest of the process is never touched. A thread whose identity
// cannot be given back ends the process, since it would act with the wrong rights. The user's
// account and groups are those RecentUserAccount and RecentAccountGroupIds give (kept a second
// at most, and only while the password and group files stay as they were).
// Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qb::platform {

// Whether the account uid may access path for mode (F_OK, or R_OK, W_OK and X_OK combined),
// following links as the user's own programs would. False as well when the account is not
// in the password database or this process cannot take its identity (it is not root and
// uid is someone else).
bool MayAccessAs(uint32_t uid, const std::string& path, int mode);

// 0 when the calling thread, with its own identity as it stands, may access path for mode
// (F_OK, or R_OK, W_OK and X_OK combined); else the errno value that says why (EACCES for a
// folder on the way or the object closed to it, ENOENT when it does not exist, ...).
int AccessError(const std::string& path, int mode);

// The status of the object at the absolute path as the account uid reaches it: the path
// walked as StatUserPath walks it (a link on the way followed only when root owns it, a link
// as the last component never followed; a path ending with "/" walked into as UserFolder::Open
// walks a folder), with that user's identity, so nothing beyond a folder closed to the user is
// looked at. 0, or the errno that says why not (EACCES for a
// folder on the way closed to the user, ENOENT, ENOTDIR, ELOOP, EINVAL).
int StatAsUser(uint32_t uid, const std::string& path, struct statx& out, unsigned mask);

// Whether the object at path (a link itself, never its target) belongs to uid.
bool IsOwner(uint32_t uid, const std::string& path);

// 0 when the calling thread, with its file-system identity as it stands, may search the
// folder at the absolute path, reached as UserFolder::Open reaches one (a link that root does
// not own, on the way or at its end, is refused); else the errno that says why (EACCES for a
// folder closed to it on the way or the folder itself, ELOOP, ENOENT, ENOTDIR).
int FolderSearchError(const std::string& path);

// Runs work with the calling thread in the account uid's file-system identity, given back
// after it, so that many checks (AccessError) cost one switch. False, and work is not run,
// when the account is not in the password database or its identity cannot be taken.
bool RunAsUser(uint32_t uid, const std::function<void()>& work);

// Whether users other than the owners may reach and read the file open on fd: 1 when every
// folder it lies in, from "/" down to its own, grants search, and the file grants reading, to
// its group and to the others alike, and none of them has an ACL that names a user or group;
// 0 when one of them grants it to neither and has no such ACL; -1 otherwise (unknown). The
// folders are those of the absolute path the file was opened by, reached from "/" one at a
// time without following a link and each judged on its own descriptor; the last step must
// reach fd's own file (device and inode). A link on the way, a folder or the file moved
// meanwhile, or any failure is -1.
// FolderReachCache keeps the folders of this walk for the files that follow in them.
int OthersMayReachOpened(int fd, const std::string& path);

// Whether users other than the owner may search the folder, or read the file, open on fd with
// status st: 1 when the group and the others both may and no ACL names anyone, 0 when neither
// may and none does, -1 otherwise (who may then depends on the user's groups or on the ACL).
// The rule OthersMayReachOpened applies to each folder on the way and to the file.
int OthersMayUse(int fd, const struct stat& st);

}  // namespace qb::platform
