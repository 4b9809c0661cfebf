#include "platform/UserGroups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qb::platform {

namespace {
constexpr size_t kMaxBuffer = 1u << 20;

// Runs lookup(buffer) with a buffer grown while the database answers ERANGE.
template <class Lookup>
int WithBuffer(Lookup lookup) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    const int rc = lookup(buf);
    if (rc != ERANGE || buf.size() >= kMaxBuffer) return rc;
    buf.resize(buf.size() * 2);
  }
}
}  // namespace

bool UserGroupsOf(uint32_t uid, uint32_t gid, std::vector<uint32_t>& out) {
  std::string name;
  const int rc = WithBuffer([&](std::vector<char>& buf) {
    passwd pw{};
    passwd* found = nullptr;
    const int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (r == 0 && found && found->pw_name) name = found->pw_name;
    return r;
  });
  if (rc != 0 || name.empty()) return false;
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // count now holds the number needed.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  out.assign(groups.begin(), groups.end());
  return true;
}

void LoadUserGroups(PeerCredentials& peer) {
  if (!UserGroupsOf(peer.uid, peer.gid, peer.groups)) peer.groups.assign(1, peer.gid);
}

bool GroupIdOf(const std::string& group, uint32_t& gid) {
  bool found = false;
  WithBuffer([&](std::vector<char>& buf) {
    struct group gr {};
    struct group* hit = nullptr;
    const int r = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &hit);
    if (r == 0 && hit) {
      gid = hit->gr_gid;
      found = true;
    }
    return r;
  });
  return found;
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
