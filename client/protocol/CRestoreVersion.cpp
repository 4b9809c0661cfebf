/*
 * Reduces a listed file version to the four values that identify it for a restore.
 */
#include "client/protocol/CRestoreVersion.h"

namespace QuilletBackup_Client {

CRestoreVersion CRestoreVersion::Of(const CFileVersion& record) {
  // The values are matched by position, so reordering the struct's int64 fields would mix them up
  // silently.
  return CRestoreVersion{record.m_version, record.m_size, record.m_lastWriteTime, record.SourceCrc()};
}

}  // namespace QuilletBackup_Client
