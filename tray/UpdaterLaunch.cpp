/*
 * Decides whether a file may be started as the updater, and starts it. StartUpdater leaves that
 * decision to its caller, so IsTrustedUpdater has to be asked first.
 */
#include "tray/UpdaterLaunch.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "platform/File.h"
#include "platform/Roots.h"

std::string UpdaterFolder() { return qb::platform::ProductDataDir() + "Updates/"; }

bool IsTrustedUpdater(const std::string& path, std::string& reason) {
  const std::string folder = UpdaterFolder();
  // The size test also refuses the bare folder path, which would leave no file name.
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) {
    reason = "not in " + folder;
    return false;
  }
  const std::string name = path.substr(folder.size());
  // With a single plain name left, the two folder checks below cover each level from the product
  // folder down.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    reason = "not directly in " + folder;
    return false;
  }
  uint32_t serviceUid = 0;
  if (!qb::platform::GetOwner(qb::platform::ProductDataDir(), serviceUid) ||
      (serviceUid != 0 && qb::platform::Root().empty())) {
    reason = "the product folder does not belong to the service's user";
    return false;
  }
  // Write access to a folder is enough to replace a file in it, so the file's own permissions do
  // not suffice.
  if (!qb::platform::IsFolderWritableOnlyBy(qb::platform::ProductDataDir(), serviceUid) ||
      !qb::platform::IsFolderWritableOnlyBy(folder, serviceUid)) {
    reason = "its folders may be changed by others than the service's user";
    return false;
  }
  if (!qb::platform::IsFileWritableOnlyBy(folder, name, serviceUid)) {
    reason = "not a regular file of the service's user that only it may change, reached without links";
    return false;
  }
  return true;
}

int64_t StartUpdater(const std::string& path, int32_t servicePid, int32_t clientPid) {
  // Passed as a list, each argument arrives whole without any quoting.
  const QStringList arguments = {QStringLiteral("/servicepid"), QString::number(servicePid),
                                 QStringLiteral("/clientpid"), QString::number(clientPid)};
  qint64 pid = -1;
  if (!QProcess::startDetached(QString::fromStdString(path), arguments, QString(), &pid)) return -1;
  return pid;
}
