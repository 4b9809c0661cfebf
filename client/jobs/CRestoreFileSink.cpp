#include "client/jobs/CRestoreFileSink.h"

#include <cerrno>

#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// Names of the restore's temporary files: hidden, beginning like ".qrt".
constexpr char kPrefix[] = ".qr";

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// Opens the folder of targetPath when outputPath is a temporary file of the restore beside it.
int OpenBeside(const std::string& outputPath, const std::string& targetPath, qb::platform::UserFolder& folder,
               std::string& outputName, std::string& targetName) {
  std::string outputFolder;
  std::string targetFolder;
  if (!qb::platform::SplitUserPath(outputPath, outputFolder, outputName) ||
      !qb::platform::SplitUserPath(targetPath, targetFolder, targetName) || outputFolder != targetFolder ||
      outputName.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
    return EINVAL;
  }
  return folder.Open(targetFolder) ? 0 : errno;
}

}  // namespace

CRestoreFileSink::CRestoreFileSink(std::unique_ptr<CPipelineElement> next, const std::string& targetPath)
    : CFileSink(std::move(next)) {
  std::string folder;
  std::string name;
  qb::platform::FileHandle file;
  if (qb::platform::SplitUserPath(targetPath, folder, name) && m_folder.Open(folder)) {
    file = m_folder.CreateLike(kPrefix, name, m_tempName);
  }
  if (!file.IsOpen()) {
    SetLastError(errno);
    tbdprintf(TB_ERROR, "CFileSink, failed opening: %s err: %d\n", targetPath.c_str(), errno);
    return;
  }
  Attach(Join(folder, m_tempName), std::move(file));
}

CRestoreFileSink::~CRestoreFileSink() {
  OnClose();
  if (!m_tempName.empty()) m_folder.Remove(m_tempName);
}

std::string CRestoreFileSink::Detach() {
  m_tempName.clear();
  return GetPath();
}

int CRestoreFileSink::MoveIntoPlace(const std::string& outputPath, const std::string& targetPath) {
  qb::platform::UserFolder folder;
  std::string outputName;
  std::string targetName;
  if (int err = OpenBeside(outputPath, targetPath, folder, outputName, targetName); err != 0) return err;
  return folder.Replace(outputName, targetName);
}

bool CRestoreFileSink::Remove(const std::string& outputPath, const std::string& targetPath) {
  qb::platform::UserFolder folder;
  std::string outputName;
  std::string targetName;
  return OpenBeside(outputPath, targetPath, folder, outputName, targetName) == 0 && folder.Remove(outputName) == 0;
}

int CRestoreFileSink::CheckTarget(const std::string& targetPath) {
  std::string folder;
  std::string name;
  qb::platform::UserFolder opened;
  if (!qb::platform::SplitUserPath(targetPath, folder, name) || !opened.Open(folder)) return errno;
  return 0;
}

}  // namespace QuilletBackup_Client
