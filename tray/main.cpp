// QuilletBackupClient: the tray program of each desktop user. "-show" opens the Control
// Center once the service is ready; a second start hands over to the running one.
#include "platform/Process.h"
#include "tray/CQuilletBackupClientApp.h"

int main(int argc, char** argv) {
  qb::platform::IgnoreSigpipe();
  CQuilletBackupClientApp app(argc, argv);
  return app.Run();
}
