// The tray program's own values of the desktop user, in the subkey "State" of its key
// "Software\QuilletBackup\Client" (user hive): when the last status balloon and notices were
// shown, the state of a waiting upgrade, the window's position and the feedback address. Each
// value is read when the object is built, written with its default when missing, and saved on
// every change and once more when the object goes. Values are read and set without a lock
// (each is one atomic number or a locked text).
#pragma once

#include "common/CRegIntItem.h"
#include "common/CRegStrItem.h"

inline constexpr char kClientStateSubkey[] = "State";

// Where "Send feedback..." writes to, unless the user's "FeedbackAddress" says otherwise.
inline constexpr char kDefaultFeedbackAddress[] = "feedback@quilletbackup.invalid";

struct ClientStateValues {
  // When the last status balloon was shown (seconds since 1970).
  CRegTimeItem LastBalloonTime{kClientStateSubkey, "LastBalloonTime", 0};
  // Index into the balloon interval table, 0 to 7.
  CRegIntItem CurBTIdx{kClientStateSubkey, "CurBTIdx", 0};
  // 1 while a downloaded update waits to be installed.
  CRegIntItem bUpgradePending{kClientStateSubkey, "bUpgradePending", 0};
  // When the upgrade notice was last shown; 1 at every start.
  CRegTimeItem tLastUpgradeNotice{kClientStateSubkey, "tLastUpgradeNotice", 0};
  // The flags of the last upgrade notice: bit 0 required, bit 1 reboot required.
  CRegIntItem bUpgradeRequired{kClientStateSubkey, "bUpgradeRequired", 0};
  CRegIntItem UpgradeNoticeIntervalMinutes{kClientStateSubkey, "UpgradeNoticeIntervalMinutes", 60};
  // Reference time of the failed-files alert.
  CRegTimeItem LastErrorDlg{kClientStateSubkey, "LastErrorDlg", 0};
  // When the no-files notice was last shown.
  CRegTimeItem LastNoFilesNotice{kClientStateSubkey, "LastNoFilesNotice", 0};
  // 1 once the user asked not to see the server warning again.
  CRegIntItem NoShowServerWarnDlg{kClientStateSubkey, "NoShowServerWarnDlg", 0};
  // The window's last left and top position; 0 means not stored.
  CRegIntItem WindowX{kClientStateSubkey, "WindowX", 0};
  CRegIntItem WindowY{kClientStateSubkey, "WindowY", 0};
  CRegStrItem FeedbackAddress{kClientStateSubkey, "FeedbackAddress", kDefaultFeedbackAddress};
};
