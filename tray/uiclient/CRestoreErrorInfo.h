// A restore failure as the service reported it (message 36), or a file it restored elsewhere
// than asked, handed to the window with WM_RESTORE_FILE_ERROR; the message owns it. A plain
// value.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "client/protocol/ResultCodes.h"
#include "tray/uiclient/IUiSink.h"

class CRestoreErrorInfo : public UiPayload {
 public:
  std::string m_filePath;
  int32_t m_errorCode = 0;
  std::string m_errorText;
  int32_t m_osError = 0;
  int32_t m_files = 0;  // of a cancel: the files not restored

  // Code 0: no failure; the file was restored, but to m_errorText (under the fallback folder)
  // instead of where it was asked for.
  bool IsPlacement() const { return m_errorCode == 0; }
  // The user's restore was cancelled by someone else, m_files of its files not restored.
  bool IsCancel() const {
    return m_errorCode == QuilletBackup_Client::rcTransferCancelled && m_osError == ECANCELED;
  }
};
