// The desktop user's own folders as the tray program uses them (the XDG user directories of
// the user running it, through Qt's standard paths). GUI thread only.
#pragma once

#include <string>

// The desktop folder, with a trailing "/".
std::string DesktopFolder();
