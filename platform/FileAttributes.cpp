/*
 * Turns a file's mode and name into Windows-style attribute bits. FileAttributesOf feeds
 * AttributesFromMode from lstat, while HiddenByName feeds it a made-up regular mode, so both judge
 * the name by the same test.
 */
#include "platform/FileAttributes.h"

#include <sys/stat.h>

#include "platform/File.h"

namespace qb::platform {

uint32_t AttributesFromMode(uint32_t mode, const std::string& name) {
  uint32_t attrs = 0;
  if (!name.empty() && name[0] == '.') attrs |= kAttrHidden;
  if (S_ISREG(mode)) {
    attrs |= kAttrArchive;
    // Only the owner's write bit counts: ".cfg" with mode 0444 gets 0x02, 0x20 and 0x01, so 0x23.
    if ((mode & S_IWUSR) == 0) attrs |= kAttrReadOnly;
  } else if (S_ISDIR(mode)) {
    attrs |= kAttrDirectory;
  } else {
    attrs |= kAttrSystem;
    if (S_ISLNK(mode)) attrs |= kAttrReparsePoint;
    else attrs |= kAttrDevice;
  }
  return attrs;
}

namespace {

// The object's name: the last component of path, trailing slashes left out.
std::string NameOf(const std::string& path) {
  const std::string trimmed = WithoutTrailingSlash(path);
  // "/a/.b/" gives ".b", while "/" gives an empty name, which is never hidden.
  size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

uint32_t FileAttributesOf(const std::string& path) {
  if (path.empty()) return kInvalidAttributes;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kInvalidAttributes;
  return AttributesFromMode(st.st_mode, NameOf(path));
}

bool HiddenByName(const std::string& path) {
  return !path.empty() && (AttributesFromMode(S_IFREG, NameOf(path)) & kAttrHidden) != 0;
}

}  // namespace qb::platform
