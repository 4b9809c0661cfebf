/*
 * Ends Qt's desktop path with a separator, so file names can be appended directly.
 */
#include "tray/UserFolders.h"

#include <QStandardPaths>

#include "common/FileHelpers.h"

std::string DesktopFolder() {
  std::string folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  AddTrailingBackslash(folder);
  return folder;
}
