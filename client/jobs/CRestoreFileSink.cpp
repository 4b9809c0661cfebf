#include "client/jobs/CRestoreFileSink.h"

#include <cerrno>

#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// Names of the restore's temporary files: hidden, beginning like ".qrt".
constexpr char kPrefix[] = ".qr";

// The bytes written between two starts of their write-back, and how far behind the last
// bytes written those whose pages are let go lie: far enough that their write-back has
// normally ended, so that waiting for it seldom holds the restore back.
constexpr uint64_t kWriteBackBytes = uint64_t{8} << 20;
constexpr uint64_t kReleaseLagBytes = uint64_t{64} << 20;

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// The names of outputPath and targetPath when the first is a temporary file of the restore
// beside the second, and their folder: the one given when it is open, else reached anew.
int Beside(const qb::platform::UserFolder& given, const std::string& outputPath, const std::string& targetPath,
           qb::platform::UserFolder& opened, const qb::platform::UserFolder*& folder, std::string& outputName,
           std::string& targetName) {
  std::string outputFolder;
  std::string targetFolder;
  if (!qb::platform::SplitUserPath(outputPath, outputFolder, outputName) ||
      !qb::platform::SplitUserPath(targetPath, targetFolder, targetName) || outputFolder != targetFolder ||
      outputName.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
    return EINVAL;
  }
  folder = &given;
  if (given.IsOpen()) return 0;
  folder = &opened;
  return opened.Open(targetFolder) ? 0 : errno;
}

}  // namespace

CRestoreFileSink::CRestoreFileSink(std::unique_ptr<CPipelineElement> next, const std::string& targetPath,
                                   const CRestoreOwner& owner, bool unnamed, qb::platform::UserFolder* reached,
                                   qb::platform::Env& env)
    : CFileSink(std::move(next), env) {
  std::string folder;
  std::string name;
  qb::platform::FileHandle file;
  const bool split = qb::platform::SplitUserPath(targetPath, folder, name);
  if (split && reached && reached->IsOpen() && reached->GetPath() == folder) m_folder = std::move(*reached);
  if (owner.IsUser()) m_folder.SetNewOwner(static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid));
  if (owner.mode >= 0) m_folder.SetNewMode(static_cast<mode_t>(owner.mode));
  if (split && (m_folder.IsOpen() || m_folder.Open(folder))) {
    // Where the file system makes no file without a name, a named one.
    if (unnamed) file = m_folder.CreateUnnamedLike(name, &m_made);
    m_unnamed = file.IsOpen();
    if (!m_unnamed) file = m_folder.CreateLike(kPrefix, name, m_tempName);
  }
  if (!file.IsOpen()) {
    SetLastError(errno);
    tbdprintf(TB_ERROR, "CFileSink, failed opening: %s err: %d\n", targetPath.c_str(), errno);
    return;
  }
  Attach(m_unnamed ? std::string() : Join(folder, m_tempName), std::move(file), true);
  SetPlace(targetPath);
  // The file is only ever linked or moved into place, and closed.
  LeaveOffsetAlone();
  if (owner.modTime > 0) SetModTimeOnFinish(owner.modTime);
}

CRestoreFileSink::~CRestoreFileSink() {
  CFileSink::OnClose();
  if (!m_tempName.empty()) m_folder.Remove(m_tempName);
}

bool CRestoreFileSink::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (!CFileSink::Write(buffer, offset, length)) return false;
  const auto position = static_cast<uint64_t>(GetPosition());
  if (SyncsOnFinish() && position >= m_writtenBack + kWriteBackBytes) {
    // Only a head start for the sync, which meets any failure here again.
    qb::platform::StartWriteBack(GetFile(), m_writtenBack, position - m_writtenBack);
    m_writtenBack = position;
    if (m_writtenBack >= m_released + kReleaseLagBytes + kWriteBackBytes) {
      const uint64_t upTo = m_writtenBack - kReleaseLagBytes;
      qb::platform::ReleaseWrittenPages(GetFile(), m_released, upTo - m_released);
      m_released = upTo;
    }
  }
  return true;
}

void CRestoreFileSink::OnClose() {
  if (!m_unnamed) {
    CFileSink::OnClose();
    return;
  }
  qb::platform::FileHandle file = TakeFile();
  if (file.IsOpen()) m_kept = std::move(file);
}

qb::platform::FileHandle CRestoreFileSink::DetachUnnamed(qb::platform::UserFolder& folder) {
  OnClose();
  folder = std::move(m_folder);
  return std::move(m_kept);
}

std::string CRestoreFileSink::Detach(qb::platform::UserFolder& folder) {
  m_tempName.clear();
  folder = std::move(m_folder);
  return GetPath();
}

int CRestoreFileSink::MoveIntoPlace(const qb::platform::UserFolder& folder, const std::string& outputPath,
                                    const std::string& targetPath) {
  qb::platform::UserFolder opened;
  const qb::platform::UserFolder* in = nullptr;
  std::string outputName;
  std::string targetName;
  if (int err = Beside(folder, outputPath, targetPath, opened, in, outputName, targetName); err != 0) return err;
  return in->Replace(outputName, targetName);
}

bool CRestoreFileSink::Remove(const qb::platform::UserFolder& folder, const std::string& outputPath,
                              const std::string& targetPath) {
  qb::platform::UserFolder opened;
  const qb::platform::UserFolder* in = nullptr;
  std::string outputName;
  std::string targetName;
  return Beside(folder, outputPath, targetPath, opened, in, outputName, targetName) == 0 &&
         in->Remove(outputName) == 0;
}

int CRestoreFileSink::LinkIntoPlace(const qb::platform::UserFolder& folder, int file, const std::string& targetPath,
                                    bool* leftUnsynced) {
  std::string targetFolder;
  std::string targetName;
  if (!qb::platform::SplitUserPath(targetPath, targetFolder, targetName)) return EINVAL;
  qb::platform::UserFolder opened;
  if (!folder.IsOpen() && !opened.Open(targetFolder)) return errno;
  return (folder.IsOpen() ? folder : opened).LinkOver(file, targetName, kPrefix, leftUnsynced);
}

int CRestoreFileSink::CheckTarget(const std::string& targetPath, qb::platform::UserFolder* reached) {
  std::string folder;
  std::string name;
  qb::platform::UserFolder opened;
  if (!qb::platform::SplitUserPath(targetPath, folder, name) || !opened.Open(folder)) return errno;
  if (reached) *reached = std::move(opened);
  return 0;
}

}  // namespace QuilletBackup_Client
