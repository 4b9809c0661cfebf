// Whether the user of this program may make the service's admin-only requests (the account,
// settings, pause and resume, the retry of every failed file, updates): root, or a member of
// the group "quilletbackup". The service decides again for every request; the tray only
// shows such controls disabled, with a tooltip saying why, to everyone else.
// GUI thread only.
#pragma once

#include <QWidget>
#include <optional>

#include "tray/uiclient/ServiceAccess.h"

inline constexpr char kAdminOnlyTip[] = "Only members of the group \"quilletbackup\" can change this.";
inline constexpr char kAdminOnlyNote[] =
    "Only an administrator (root, or a member of the group \"quilletbackup\") can change these settings.";

bool IsServiceAdmin();

// Leaves control as it is for an admin; otherwise disables it with kAdminOnlyTip.
void SetAdminOnly(QWidget* control);
// Lays a settings page out: picture pictureId at the top left, beside it controls, which only
// an admin may use (SetAdminOnly); to everyone else a line over them says so.
void LayOutSettingsPage(QWidget& page, int pictureId, QWidget* controls);

// Tests: a fixed answer for IsServiceAdmin, or std::nullopt to ask the system again.
void SetServiceAdminForTest(std::optional<bool> admin);
