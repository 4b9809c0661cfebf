// QBService: the backup service program. One process at a time: a second start, whatever its
// options, ends at once with -1. "-h" or "--help" only prints the options.
#include <cstdio>
#include <string_view>

#include "platform/Process.h"
#include "platform/SystemdServiceManager.h"
#include "service/CQBService.h"
#include "service/CServiceOptions.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-install") break;  // what follows is the unit's own command line
    if (arg == "-h" || arg == "--help") {
      CServiceOptions::PrintUsage();
      return 0;
    }
  }
  qb::platform::IgnoreSigpipe();
  qb::platform::UseSystemFutexTable();
  qb::platform::KeepFreedMemory(4 << 20);
  // The debugger output is the terminal here: until the options are walked it shows errors only,
  // every line only when the command line asks for it.
  tbdSetOutputDebugStringLevel(CServiceOptions::AsksDebugOut(argc, argv) ? TB_INFO : TB_ERROR);
  const CNTService::Mode mode = CNTService::ModeOf(argc, argv);
  const auto alreadyRunning = [] {
    tbdprintf(TbCode(TB_ERROR, 0), "%s\n", kAlreadyRunningText);
    std::printf("%s\n", kAlreadyRunningText);
    return -1;
  };
  // Only the console and a service systemd started run the service here. The other modes, and
  // an install until it is known to go ahead, make nothing: where the run folder is missing no
  // service runs.
  const bool runsService = mode == CNTService::kModeConsole ||
                           (mode == CNTService::kModeService && qb::platform::SystemdServiceManager::StartedByManager());
  if (!CQBService::CheckSingleInstance(runsService)) return alreadyRunning();
  if (mode == CNTService::kModeInstall) {
    if (!CQBService::CheckInstallPlace()) return CQBService::kExitNotInstallable;
    if (!CQBService::CheckSingleInstance()) return alreadyRunning();
  }
  int rc;
  {
    CQBService service(!runsService && mode != CNTService::kModeInstall);
    g_qbService.Publish(&service, [](CQBService*, uint32_t) { return true; });  // it lives on this stack
    rc = service.Run(argc, argv);
    g_qbService.End();
  }
  return rc;
}
