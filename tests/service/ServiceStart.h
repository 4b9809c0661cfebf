// Starts the service object in this process as the program does without a log file, for
// tests that run the real start and stop.
#pragma once

#include "service/CQBService.h"

namespace qb::test {

// OnArgsProcessed with "-nolog", then OnInitialize; its result.
inline int InitializeWithoutLog(CQBService& service) {
  char program[] = "QBService";
  char noLog[] = "-nolog";
  char* argv[] = {program, noLog, nullptr};
  service.OnArgsProcessed(2, argv);
  return service.OnInitialize();
}

}  // namespace qb::test
