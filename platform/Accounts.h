// User accounts from the password database. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

namespace qb::platform {

// The account name of uid, or "" when the database has none.
std::string AccountNameOfUid(uid_t uid);

// The account name of the owner of the object at path (never following a link), or ""
// when the path cannot be examined or its owner has no name.
std::string FileOwnerName(const std::string& path);

}  // namespace qb::platform
