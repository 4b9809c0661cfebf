// The user's backup settings as they travel in the settings messages (17 and 23): thirteen
// 32-bit values in this order, the scan-everything flag and the resume time. The defaults are
// the tray program's, used until the service has sent its own. A plain value.
#pragma once

#include <cstdint>

struct UserSettings {
  int32_t BackupType = 1;
  int32_t AdvBackupType = 3;
  int32_t ScheduledTime = 60;       // minutes after midnight
  int32_t ScheduledTimeStop = 420;  // minutes after midnight
  int32_t FileDebounceTime = 10;    // minutes
  int32_t bCollectPerformanceData = 1;
  int32_t bShowIconOverlays = 1;
  int32_t bAutoUpgrade = 1;
  int32_t bAlertAfterNDays = 1;
  int32_t AlertDays = 2;
  int32_t CpuUsagePct = 50;
  int32_t InetUsagePct = 50;
  int32_t bSuspended = 0;
  int32_t ScanEverything = 1;
  int64_t ResumeTime = 0;  // seconds since 1970

  bool operator==(const UserSettings&) const = default;
};

// The thirteen 32-bit values in message order (BackupType to bSuspended).
inline constexpr int32_t UserSettings::*kUserSettingsIntFields[] = {
    &UserSettings::BackupType,        &UserSettings::AdvBackupType,
    &UserSettings::ScheduledTime,     &UserSettings::ScheduledTimeStop,
    &UserSettings::FileDebounceTime,  &UserSettings::bCollectPerformanceData,
    &UserSettings::bShowIconOverlays, &UserSettings::bAutoUpgrade,
    &UserSettings::bAlertAfterNDays,  &UserSettings::AlertDays,
    &UserSettings::CpuUsagePct,       &UserSettings::InetUsagePct,
    &UserSettings::bSuspended};
