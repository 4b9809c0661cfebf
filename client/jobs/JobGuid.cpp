/*
 * Wraps the platform's GUID calls; a failed parse resets the result, so no partly filled GUID
 * reaches the caller.
 */
#include "client/jobs/JobGuid.h"

namespace QuilletBackup_Client {

void MakeGuid(GUID& guid, bool fill) { guid = fill ? qb::platform::NewGuid() : GUID{}; }

std::string GuidToString(const GUID& guid) { return qb::platform::GuidToString(guid); }

GUID GuidFromString(const std::string& text) {
  GUID guid{};
  if (!qb::platform::ParseGuid(text, guid)) guid = GUID{};
  return guid;
}

}  // namespace QuilletBackup_Client
