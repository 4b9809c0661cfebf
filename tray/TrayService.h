// The tray program's one service interface, published by the main window for its pages and
// dialogs, and the text they show when the service cannot be reached. GUI thread only.
#pragma once

#include <QWidget>

#include "tray/uiclient/ServiceAccess.h"

class CQBServiceInterface;

// The published interface, or nullptr before the main window made it and after it went.
CQBServiceInterface* GetServiceInterface();
void PublishServiceInterface(CQBServiceInterface* service);

// The unreachable text in a warning box.
void ShowServiceUnreachable(QWidget* parent);
