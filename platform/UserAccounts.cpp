/*
 * Looks up accounts and groups in the system's databases or in a passwd file under a moved root,
 * and holds the path and file helpers that go with them. The plain lookups read the database at
 * each call. The Recent ones put a small locked cache in front of them, whose entries expire by
 * age or when the stamp of a source file changes. EnsureGroupMember is the one that changes the
 * databases, by running the system's own tools.
 */
#include "platform/UserAccounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Retry.h"
#include "platform/Roots.h"

namespace qb::platform {

namespace {

// Copies the strings, because those in pw point into the caller's buffer, which the next entry
// overwrites.
UserAccount FromPasswd(const passwd& pw) {
  UserAccount a;
  a.name = pw.pw_name ? pw.pw_name : "";
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir ? pw.pw_dir : "";
  return a;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Empty parts vanish, so "/a//b/" gives "a" and "b". The parts "." and ".." are passed on, and
// each caller has to deal with them.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

// The absolute path of the first count parts; a count of 0 gives "/".
std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

}  // namespace

bool ListUserAccounts(const std::string& passwdFile, std::vector<UserAccount>& out) {
  out.clear();
  char buf[16384];
  passwd pw{};
  passwd* found = nullptr;
  if (!passwdFile.empty()) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(passwdFile.c_str(), "re"));
    if (!f) return false;
    while (fgetpwent_r(f.get(), &pw, buf, sizeof buf, &found) == 0 && found) {
      out.push_back(FromPasswd(pw));
    }
    return true;
  }
  // The system database has one cursor per process.
  static std::mutex cursorLock;
  // Held from setpwent to endpwent, so that two listings cannot move each other's cursor and miss
  // entries.
  std::lock_guard<std::mutex> hold(cursorLock);
  setpwent();
  while (getpwent_r(&pw, buf, sizeof buf, &found) == 0 && found) out.push_back(FromPasswd(pw));
  endpwent();
  return true;
}

bool AccountGroupIds(const UserAccount& account, std::vector<uint32_t>& out) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the number needed into count.
  // With 100 groups the first call fails at 64, the array grows to 100 and the second call
  // succeeds. A failure that asks for no more room ends the loop, which would otherwise repeat
  // without end.
  while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(count));
  }
  // On success count is the number of groups found, which may be less than the array holds; the
  // primary group is among them.
  out.assign(groups.begin(), groups.begin() + count);
  return true;
}

bool GroupIdOf(const std::string& groupName, uint32_t& gid) {
  std::vector<char> groupBuf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(groupName.c_str(), &gr, groupBuf.data(), groupBuf.size(), &found) != 0 || !found) return false;
  gid = found->gr_gid;
  return true;
}

bool IsUserInGroup(uint32_t uid, const std::string& groupName) {
  UserAccount account;
  uint32_t wanted = 0;
  if (!FindUserAccount(uid, account) || !GroupIdOf(groupName, wanted)) return false;
  // The primary group is compared first, which spares the search through the group database.
  if (account.gid == wanted) return true;
  std::vector<uint32_t> groups;
  return AccountGroupIds(account, groups) && std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

bool SetFileGroup(const std::string& path, const std::string& groupName) {
  std::vector<char> groupBuf(16384);
  group gr{};
  group* found = nullptr;
  const int rc = getgrnam_r(groupName.c_str(), &gr, groupBuf.data(), groupBuf.size(), &found);
  if (rc != 0 || !found) {
    // getgrnam_r returns its error instead of setting errno, and returns 0 with a null result for
    // an unknown group, so errno is filled in here for the caller.
    errno = rc != 0 ? rc : ENOENT;
    return false;
  }
  // The owner -1 leaves the owner as it is, and a link gets the new group itself instead of its
  // target.
  return ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), found->gr_gid, AT_SYMLINK_NOFOLLOW) == 0;
}

// Walks down one component at a time, each opened relative to the descriptor of the folder before
// it. A folder renamed or replaced by a link during the walk therefore cannot lead it elsewhere.
// On failure errno tells the reason; out is meaningful only when the result is true.
bool ReadFileBelowNoLinks(const std::string& folder, const std::string& relative, std::string& out,
                          size_t maxBytes) {
  out.clear();
  std::vector<std::string> parts = Components(relative);
  if (parts.empty()) {
    errno = EINVAL;
    return false;
  }
  FileHandle dir = OpenFile(folder, O_RDONLY | O_DIRECTORY);
  if (!dir.IsOpen()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    // O_NOFOLLOW does not stop "..", which is a real folder entry and would lead out of the
    // starting folder.
    if (parts[i] == "..") {
      errno = EPERM;
      return false;
    }
    bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the check for a regular file
    // below then turns it down.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    const int fd = RetryOnEintr([&] { return ::openat(dir.Get(), parts[i].c_str(), flags); });
    if (fd < 0) return false;
    dir = FileHandle(fd);
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    errno = EFBIG;
    return false;
  }
  // The extra byte shows a file that grew after fstat. With maxBytes 100 and a size of 100, the
  // buffer takes 101 bytes; if all are filled, the result is EFBIG and not a file cut short.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  ssize_t n = ReadFull(dir.Get(), out.data(), out.size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) > maxBytes) {
    errno = EFBIG;
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

bool ResolvePath(const std::string& path, std::string& out) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> parts;
  for (auto& c : Components(path)) {
    if (c == ".") continue;
    // A ".." removes the part before it as text, before any link is looked at, and at the root it
    // has no effect: "/a/../../b" becomes "/b".
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  // The deepest folder that exists is resolved by the kernel; the rest cannot hold links.
  // Something that exists but cannot be resolved (a dangling link) fails the whole path.
  for (size_t keep = parts.size() + 1; keep-- > 0;) {
    const std::string prefix = Join(parts, keep);
    char resolved[PATH_MAX];
    if (!::realpath(prefix.c_str(), resolved)) {
      struct stat st {};
      // Only a part that is plainly absent lets the loop go on. Other errors, such as EACCES or a
      // file standing where a folder is needed, end it.
      if (::lstat(prefix.c_str(), &st) == 0 || errno != ENOENT) return false;
      continue;
    }
    out = resolved;
    for (size_t i = keep; i < parts.size(); ++i) {
      // A resolved "/" already ends with a slash, and a second one would give "//x".
      if (out.back() != '/') out += '/';
      out += parts[i];
    }
    return true;
  }
  return false;
}

bool FindUserAccount(uint32_t uid, UserAccount& out) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // An entry too long for the buffer is tried again with twice the room. From 4096 bytes that is
    // eight doublings to 1 MiB, where a further ERANGE counts as a failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return false;
    out = FromPasswd(*found);
    return true;
  }
}

// The passwd file under a moved root, or "" when the root is not moved or holds no such file.
// Callers take "" to mean the system's own database.
std::string MachinePasswdFile() {
  if (Root().empty()) return std::string();
  const std::string underRoot = UnderRoot("/etc/passwd");
  struct stat st {};
  return ::stat(underRoot.c_str(), &st) == 0 ? underRoot : std::string();
}

// The library's lookup by uid knows nothing of a moved root, so the file there is read through and
// the first entry with the uid wins.
bool FindMachineAccount(uint32_t uid, UserAccount& out) {
  const std::string passwdFile = MachinePasswdFile();
  if (passwdFile.empty()) return FindUserAccount(uid, out);
  std::vector<UserAccount> accounts;
  if (!ListUserAccounts(passwdFile, accounts)) return false;
  for (UserAccount& account : accounts) {
    if (account.uid == uid) {
      out = std::move(account);
      return true;
    }
  }
  return false;
}

std::string AccountNameOfUid(uint32_t uid) {
  UserAccount account;
  return FindUserAccount(uid, account) ? account.name : std::string();
}

namespace {

// Tells whether a file is still the same one with the same content. A replacement by rename shows
// in the inode, and a rewrite that sets the old mtime again still shows in the ctime. The default
// size of -1 stands for a file that could not be read by stat: it equals no real file's stamp, but
// two such stamps are equal.
struct PasswdStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const PasswdStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

PasswdStamp StampOf(const char* path) {
  PasswdStamp stamp;
  struct stat st {};
  if (::stat(path, &st) == 0) {
    stamp = PasswdStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return stamp;
}

PasswdStamp StampOfPasswd() { return StampOf("/etc/passwd"); }

// Answers about accounts for callers that ask for the same few users file after file: one is
// kept at most kKeepMs, and only while the stamps of the files it came from stay as they were
// (taken before the answer is looked up). Thread-safe.
template <class Key, class Value, size_t kFiles>
class RecentAnswers {
 public:
  using Stamps = std::array<PasswdStamp, kFiles>;
  bool Find(const Key& key, const Stamps& stamps, uint64_t now, Value& out) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_kept.find(key);
    // The age is unsigned. An entry kept at 5000 answers up to 5999 and no longer at 6000. If
    // another thread kept it at 5001 while this caller's now is 5000, the difference wraps to a
    // huge number and counts as expired, which costs one more lookup.
    if (it == m_kept.end() || now - it->second.atMs >= kKeepMs || it->second.stamps != stamps) return false;
    out = it->second.value;
    return true;
  }
  void Keep(const Key& key, const Stamps& stamps, uint64_t now, const Value& value) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A full map is emptied as a whole, which needs no order of use; entries live a second at
    // most, so little is lost.
    if (m_kept.size() >= kMostKept) m_kept.clear();
    m_kept[key] = Kept{value, now, stamps};
  }

 private:
  static constexpr uint64_t kKeepMs = 1000;
  static constexpr size_t kMostKept = 64;
  struct Kept {
    Value value;
    uint64_t atMs = 0;
    Stamps stamps;
  };
  std::mutex m_lock;
  std::map<Key, Kept> m_kept;  // guarded by m_lock
};

// The account of uid as find gives it from passwdFile ("" for the system's database), kept
// as RecentUserAccount says.
bool RecentAccount(uint32_t uid, const std::string& passwdFile, bool (*find)(uint32_t, UserAccount&),
                   UserAccount& out) {
  // One cache serves both the system's database and a moved root's file. The file's path is part
  // of the key, so the same uid in the two never shares an answer.
  static RecentAnswers<std::pair<std::string, uint32_t>, UserAccount, 1> kept;
  // The stamps come before the lookup: if the file changes in between, the answer is kept under
  // the old stamp and the next call misses it. Stamps taken afterwards could tie an old answer to
  // the new file.
  const RecentAnswers<std::pair<std::string, uint32_t>, UserAccount, 1>::Stamps stamps{
      passwdFile.empty() ? StampOfPasswd() : StampOf(passwdFile.c_str())};
  const uint64_t now = MonotonicMs();
  const auto key = std::make_pair(passwdFile, uid);
  if (kept.Find(key, stamps, now, out)) return true;
  // A failure is not kept, so an account that was unknown is looked up afresh at the next call.
  if (!find(uid, out)) return false;
  kept.Keep(key, stamps, now, out);
  return true;
}

}  // namespace

bool RecentUserAccount(uint32_t uid, UserAccount& out) {
  return RecentAccount(uid, std::string(), &FindUserAccount, out);
}

bool RecentMachineAccount(uint32_t uid, UserAccount& out) {
  const std::string passwdFile = MachinePasswdFile();
  if (passwdFile.empty()) return RecentUserAccount(uid, out);
  // FindMachineAccount works out the path again by itself; passwdFile serves here for the stamp
  // and the key.
  return RecentAccount(uid, passwdFile, &FindMachineAccount, out);
}

std::string RecentAccountNameOfUid(uint32_t uid) {
  static RecentAnswers<uint32_t, std::string, 1> kept;
  const RecentAnswers<uint32_t, std::string, 1>::Stamps stamps{StampOfPasswd()};
  const uint64_t now = MonotonicMs();
  std::string name;
  if (kept.Find(uid, stamps, now, name)) return name;
  name = AccountNameOfUid(uid);
  // An empty name is kept too, so many files of an owner without an account cost one lookup and
  // not one each.
  kept.Keep(uid, stamps, now, name);
  return name;
}

bool RecentAccountGroupIds(const UserAccount& account, std::vector<uint32_t>& out) {
  static RecentAnswers<std::string, std::vector<uint32_t>, 2> kept;
  // The primary group is given to getgrouplist: it is part of the question.
  const std::string key = account.name + ":" + std::to_string(account.gid);
  // Both files are stamped, so a change to either one drops the kept groups.
  const RecentAnswers<std::string, std::vector<uint32_t>, 2>::Stamps stamps{StampOfPasswd(), StampOf("/etc/group")};
  const uint64_t now = MonotonicMs();
  if (kept.Find(key, stamps, now, out)) return true;
  if (!AccountGroupIds(account, out)) return false;
  kept.Keep(key, stamps, now, out);
  return true;
}

std::string FileOwnerName(const std::string& path) {
  struct stat st;
  // lstat gives the owner of a link itself. The result is "" both when the path cannot be looked
  // at and when the owner has no account.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return std::string();
  return AccountNameOfUid(st.st_uid);
}

bool IsValidAccountName(const std::string& name) {
  // A leading '-' is refused because the name becomes an argument of groupadd or usermod, which
  // would read it as an option.
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (char c : name) {
    // Written out as ranges so that the locale has no say; bytes beyond ASCII fall outside them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Creates the group where needed, then adds the user unless user is empty. The two steps are
// reported apart: if the second fails, the result is false but groupReady is already true. message
// is set only on failure.
bool EnsureGroupMember(const std::string& group, const std::string& user, std::string& message, bool* groupReady) {
  constexpr int kToolTimeoutMs = 30000;
  if (groupReady) *groupReady = false;
  if (!IsValidAccountName(group) || (!user.empty() && !IsValidAccountName(user))) {
    message = "refused account or group name";
    return false;
  }
  std::vector<std::string> prefix;
  if (!Root().empty()) prefix = {"--prefix", Root()};

  // With --force, groupadd reports success for a group that already exists, so repeated calls do
  // no harm.
  std::vector<std::string> add = {"/usr/sbin/groupadd", "--force", "--system"};
  add.insert(add.end(), prefix.begin(), prefix.end());
  add.push_back(group);
  int rc = RunProgram(add, kToolTimeoutMs);
  if (rc != 0) {
    message = "groupadd " + group + " failed (" + std::to_string(rc) + ")";
    return false;
  }
  if (groupReady) *groupReady = true;
  if (user.empty()) return true;
  // Without --append, usermod would replace the user's other supplementary groups with this one.
  std::vector<std::string> join = {"/usr/sbin/usermod", "--append", "--groups", group};
  join.insert(join.end(), prefix.begin(), prefix.end());
  join.push_back(user);
  rc = RunProgram(join, kToolTimeoutMs);
  if (rc != 0) {
    message = "usermod adding " + user + " to " + group + " failed (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace qb::platform
