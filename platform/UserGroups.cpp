/*
 * Turns a peer's uid into its list of groups and decides from that list whether the peer may
 * administer the service. The group checks read what LoadUserGroups stored in the peer, so it has
 * to run first; otherwise peer.gid may be the one group they find.
 */
#include "platform/UserGroups.h"

#include <algorithm>
#include <vector>

#include "platform/UserAccounts.h"

namespace qb::platform {

void LoadUserGroups(PeerCredentials& peer) {
  UserAccount account;
  // A failed lookup of either kind drops the whole list, which leaves the peer with peer.gid
  // alone.
  if (!RecentUserAccount(peer.uid, account) || !RecentAccountGroupIds(account, peer.groups)) peer.groups.clear();
  if (std::find(peer.groups.begin(), peer.groups.end(), peer.gid) == peer.groups.end()) {
    peer.groups.push_back(peer.gid);
  }
}

bool IsMemberOfGroup(const PeerCredentials& peer, const std::string& group) {
  uint32_t gid = 0;
  if (!GroupIdOf(group, gid)) return false;
  return peer.gid == gid || std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end();
}

bool IsServiceAdmin(const PeerCredentials& peer, uint32_t serviceUid) {
  return peer.uid == 0 || peer.uid == serviceUid || IsMemberOfGroup(peer, kServiceAdminGroup);
}

}  // namespace qb::platform
