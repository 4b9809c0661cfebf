#include "service/CServiceOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace/Trace.h"

namespace {
// Decimal text; what is no number reads as 0.
int ReadNumber(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }
}  // namespace

bool CServiceOptions::Process(int argc, const char* const* argv,
                              const std::function<void(const std::string&)>& startDbgView) {
  const int info = TbCode(TB_INFO, 0);
  const int error = TbCode(TB_ERROR, 0);
  bool debugOut = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(arg, "-?") == 0) {
      PrintUsage();
    } else if (std::strcmp(arg, "-log") == 0) {
      logOff = 0;
      tbdprintf(info, "running with log file\n");
    } else if (std::strcmp(arg, "-nolog") == 0) {
      logOff = 1;
      tbdprintf(info, "running with no log file\n");
    } else if (std::strcmp(arg, "-logfile") == 0) {
      if (!hasValue) {
        tbdprintf(error, "-logfile requires <path> arg\n");
        continue;
      }
      logOff = 0;
      logFile = argv[++i];
      tbdprintf(info, "setting log filename to: %s\n", logFile.c_str());
    } else if (std::strcmp(arg, "-loglimit") == 0) {
      if (!hasValue) {
        tbdprintf(error, "-loglimit requires numeric arg (MB)\n");
        continue;
      }
      logLimitMB = ReadNumber(argv[++i]);
      tbdprintf(info, "setting log limit (MB) to: %d\n", logLimitMB);
    } else if (std::strcmp(arg, "-loglevel") == 0) {
      if (!hasValue) {
        tbdprintf(error, "-loglevel requires numeric arg\n");
        continue;
      }
      logLevel = ReadNumber(argv[++i]);
      tbdprintf(info, "setting log level to: %d\n", logLevel);
    } else if (std::strcmp(arg, "-dbgview") == 0) {
      if (!hasValue) {
        tbdprintf(error, "-dbgview requires arg:\n");
        continue;
      }
      const std::string command = argv[++i];
      if (startDbgView) startDbgView(command);
    } else if (std::strcmp(arg, "-debugout") == 0) {
      debugOut = true;
      tbdprintf(info, "running with debugout\n");
    } else if (std::strcmp(arg, "-nodebugout") == 0) {
      debugOut = false;
      tbdprintf(info, "running with no debugout\n");
    }
  }
  return debugOut;
}

int CServiceOptions::EffectiveLogLevel() const {
  return logLevel >= 0 && logLevel <= 3 ? logLevel : 1;
}

void CServiceOptions::PrintUsage() {
  std::fputs("QBService Usage: <options>   where options can be: \n", stdout);
  std::fputs(" \n", stdout);
  std::fflush(stdout);
}
