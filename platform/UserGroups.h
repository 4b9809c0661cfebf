// Who a peer is in terms of groups, and who counts as an administrator of the service: root,
// the service's own user, or a member of the group "quilletbackup". The membership comes
// from the group database through UserAccounts. Functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/LocalSocket.h"

namespace qb::platform {

// The group whose members may ask the service for everything.
inline constexpr char kServiceAdminGroup[] = "quilletbackup";

// Fills peer.groups for peer.uid from the group database (peer.gid always among them), as
// RecentUserAccount and RecentAccountGroupIds answer.
void LoadUserGroups(PeerCredentials& peer);

// True when the named group exists and is peer.gid or among peer.groups.
bool IsMemberOfGroup(const PeerCredentials& peer, const std::string& group);

// True for root, for serviceUid (the user the service runs as) and for members of
// kServiceAdminGroup. The service passes its own effective uid.
bool IsServiceAdmin(const PeerCredentials& peer, uint32_t serviceUid);

}  // namespace qb::platform
