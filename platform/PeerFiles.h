// Files the service writes for one local user and hands over by path (a restore listing, a
// catalogue copy): separate copies that the service never reads back, in a folder for that
// user under the run folder, $QB_ROOT/run/quilletbackup/peer/<uid>/ (the parent and the folder
// owned by the service's user, 0711: the user can open its files by path and can neither list
// nor fill the folder). Each file is created O_EXCL through the folder's descriptor (no link
// on the way is followed), owned by uid, mode 0400.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/File.h"

namespace qb::platform {

// The folder of uid's copies (ends with "/").
std::string PeerFolder(uint32_t uid);

// A new file for uid named prefix + 8 hexadecimal digits + suffix, open for writing, after
// the user's older files of that prefix are removed; path receives its full path. A process
// that is not root can make files only for its own user. A closed handle (errno set) on
// failure; nothing is left behind then.
FileHandle CreatePeerFile(uint32_t uid, const std::string& prefix, const std::string& suffix,
                          std::string& path);

}  // namespace qb::platform
