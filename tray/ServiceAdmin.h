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

bool IsServiceAdmin();

// Leaves control as it is for an admin; otherwise disables it with kAdminOnlyTip.
void SetAdminOnly(QWidget* control);

// Tests: a fixed answer for IsServiceAdmin, or std::nullopt to ask the system again.
void SetServiceAdminForTest(std::optional<bool> admin);
