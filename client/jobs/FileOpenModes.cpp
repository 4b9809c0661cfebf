/*
 * Translates open-mode bits into open(2) flags; modeCreate | modeWrite, for example, gives O_RDWR
 * | O_CREAT | O_TRUNC.
 */
#include "client/jobs/FileOpenModes.h"

#include <fcntl.h>

namespace QuilletBackup_Client {

int OpenModeToFlags(uint32_t mode) {
  int flags = (mode & (modeWrite | modeReadWrite)) ? O_RDWR : O_RDONLY;
  if (mode & modeCreate) flags |= (mode & modeNoTruncate) ? O_CREAT : (O_CREAT | O_TRUNC);
  if (mode & osWriteThrough) flags |= O_DSYNC;
  if (mode & osNoAccessTime) flags |= O_NOATIME;
  return flags;
}

}  // namespace QuilletBackup_Client
