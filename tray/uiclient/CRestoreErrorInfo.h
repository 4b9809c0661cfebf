// A restore failure as the service reported it (message 36), or a file it restored elsewhere
// than asked, handed to the window with WM_RESTORE_FILE_ERROR; the message owns it. A plain
// value.
#pragma once

#include <cstdint>
#include <string>

#include "tray/uiclient/IUiSink.h"

class CRestoreErrorInfo : public UiPayload {
 public:
  std::string m_filePath;
  int32_t m_errorCode = 0;
  std::string m_errorText;
  int32_t m_osError = 0;

  // Code 0: no failure; the file was restored, but to m_errorText (under the fallback folder)
  // instead of where it was asked for.
  bool IsPlacement() const { return m_errorCode == 0; }
};
