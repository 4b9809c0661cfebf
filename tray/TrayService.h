// The tray program's one service interface, published by the main window for its pages and
// dialogs, what the tray knows of the service, and the texts they show when the service
// cannot be reached. GUI thread only.
#pragma once

#include <QWidget>

#include "tray/uiclient/ServiceAccess.h"

class CQBServiceInterface;

// What the tray knows of the service and its link to the backup servers.
enum class ServiceState {
  kRunning,             // it answers and reaches the servers (or has not tried yet)
  kServersUnreachable,  // it answers, but its last attempt to reach the servers failed
  kNotResponding,       // connected, but its answers stopped coming
  kNotRunning,          // no connection to it
};

inline constexpr char kServiceNotRespondingState[] = "The backup service is not responding";
inline constexpr char kServiceNotRespondingHint[] =
    "It may be busy or stopped. What is shown here comes back as soon as it answers again.";
// The end of a restore that the user cancelled.
inline constexpr char kRestoreCancelledText[] = "Restore cancelled.";
// The end of the user's restore that someone else cancelled, %1 of its files not restored.
inline constexpr char kRestoreCancelledForYouText[] =
    "Your restore was cancelled by an administrator: %1 files were not restored.";
// The end of the user's restore of which %1 files were not restored (each told in its own box).
inline constexpr char kRestoreEndedWithFailuresText[] = "Restore operation ended: %1 of its files were not restored.";
// Whose files the Restore page shows being restored, when they are not the user's own.
inline constexpr char kRestoreOfOthersText[] = "Restoring files asked for by %1";
// Files the service restored under the fallback folder instead of where they were asked for:
// one, and %1 of them, in the folder %2 (%1 for one).
inline constexpr char kRestorePlacedOneText[] = "1 file could not go where you asked: it is in \"%1\".";
inline constexpr char kRestorePlacedText[] = "%1 files could not go where you asked: they are in \"%2\".";
// In place of the share backed up while the first walk still finds files.
inline constexpr char kStillLookingText[] = "Still looking for files";
inline constexpr char kServersUnreachableState[] = "Cannot reach the backup servers";
inline constexpr char kServersUnreachableHint[] =
    "Check the Internet connection. Files are backed up once the servers can be reached again.";

// The published interface, or nullptr before the main window made it and after it went.
CQBServiceInterface* GetServiceInterface();
void PublishServiceInterface(CQBServiceInterface* service);

// The unreachable text (kServiceUnreachableText unless given) in a warning box.
void ShowServiceUnreachable(QWidget* parent, const char* text = kServiceUnreachableText);
