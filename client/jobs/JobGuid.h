// Job and transfer ids: GUIDs written as 36 upper-case hexadecimal characters with hyphens
// and no braces. Thread-safe.
#pragma once

#include <string>

#include "platform/Guid.h"

namespace QuilletBackup_Client {

using GUID = qb::platform::GuidBytes;

// A new random GUID when fill is set, else the all-zero GUID.
void MakeGuid(GUID& guid, bool fill);

std::string GuidToString(const GUID& guid);

// The GUID the text names, or the all-zero GUID when the text is not GUID text.
GUID GuidFromString(const std::string& text);

}  // namespace QuilletBackup_Client
