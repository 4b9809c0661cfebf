// Group membership of users from the group database, and who counts as an administrator of
// the service: root, the service's own user, or a member of the group "quilletbackup".
// Functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/LocalSocket.h"

namespace qb::platform {

// The group whose members may ask the service for everything.
constexpr char kServiceAdminGroup[] = "quilletbackup";

// Every group of the account uid (primary group gid included), from getgrouplist; false when
// the account has no name in the password database.
bool UserGroupsOf(uint32_t uid, uint32_t gid, std::vector<uint32_t>& out);

// Fills peer.groups from the database for peer.uid and peer.gid (only gid when the account
// is unknown).
void LoadUserGroups(PeerCredentials& peer);

// The id of the named group; false when the database has no such group.
bool GroupIdOf(const std::string& group, uint32_t& gid);

// True when the named group exists and is among peer.groups or is peer.gid.
bool IsMemberOfGroup(const PeerCredentials& peer, const std::string& group);

// True for root, for serviceUid (the user the service runs as) and for members of
// kServiceAdminGroup. The service passes its own effective uid.
bool IsServiceAdmin(const PeerCredentials& peer, uint32_t serviceUid);

}  // namespace qb::platform
