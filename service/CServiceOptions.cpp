/*
 * Turns the command line into log settings and a choice about debug output. Process walks the
 * arguments from left to right, stores the log settings in the object and returns the debug choice
 * instead of storing it; of two contrary options the later wins. AsksDebugOut finds that choice
 * alone, without tracing or changing a setting. The log level is kept as typed, and
 * EffectiveLogLevel brings it into range.
 */
#include "service/CServiceOptions.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "trace/Trace.h"

namespace {
// Decimal text; what is no number reads as 0.
int ReadNumber(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }
}  // namespace

// Arguments it does not know pass without effect or message, among them -install and -d. After -?
// has printed the usage, the walk goes on.
bool CServiceOptions::Process(int argc, const char* const* argv,
                              const std::function<void(const std::string&)>& startDbgView) {
  const int info = TbCode(TB_INFO, 0);
  const int error = TbCode(TB_ERROR, 0);
  bool debugOut = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The option's value, taken from the next argument; null (traced) when there is none.
    auto value = [&](const char* missing) -> const char* {
      // Steps i past the value, so that the loop does not read it as an option. It is taken
      // whatever it looks like: -logfile -nolog names a file "-nolog" and leaves the log on.
      if (i + 1 < argc) return argv[++i];
      tbdprintf(error, "%s\n", missing);
      return nullptr;
    };
    if (arg == "-?") {
      PrintUsage();
    } else if (arg == "-log") {
      logOff = 0;
      tbdprintf(info, "running with log file\n");
    } else if (arg == "-nolog") {
      logOff = 1;
      tbdprintf(info, "running with no log file\n");
    } else if (arg == "-logfile") {
      if (const char* path = value("-logfile requires <path> arg")) {
        // Naming a file also turns the log on: -nolog -logfile a writes to a, while the reverse
        // order ends with the log off.
        logOff = 0;
        logFile = path;
        tbdprintf(info, "setting log filename to: %s\n", logFile.c_str());
      }
    } else if (arg == "-loglimit") {
      if (const char* number = value("-loglimit requires numeric arg (MB)")) {
        logLimitMB = ReadNumber(number);
        tbdprintf(info, "setting log limit (MB) to: %d\n", logLimitMB);
      }
    } else if (arg == "-loglevel") {
      if (const char* number = value("-loglevel requires numeric arg")) {
        // Text such as abc gives 0, which is a valid level and does not fall back to the default.
        logLevel = ReadNumber(number);
        tbdprintf(info, "setting log level to: %d\n", logLevel);
      }
    } else if (arg == "-dbgview") {
      const char* command = value("-dbgview requires arg:");
      if (command && startDbgView) startDbgView(command);
    } else if (arg == "-debugout") {
      debugOut = true;
      tbdprintf(info, "running with debugout\n");
    } else if (arg == "-nodebugout") {
      debugOut = false;
      tbdprintf(info, "running with no debugout\n");
    }
  }
  return debugOut;
}

bool CServiceOptions::AsksDebugOut(int argc, const char* const* argv) {
  bool debugOut = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // What follows -install is meant for the installed service, as the usage text says, so it does
    // not count for this run.
    if (arg == "-install") break;
    if (arg == "-debugout") debugOut = true;
    if (arg == "-nodebugout") debugOut = false;
  }
  return debugOut;
}

int CServiceOptions::EffectiveLogLevel() const {
  // Levels 5 and -1 both give 1, while 0 stays 0.
  return logLevel >= 0 && logLevel <= 3 ? logLevel : 1;
}

void CServiceOptions::PrintUsage() {
  std::fputs("QBService Usage: <options>   where options can be: \n", stdout);
  // The defaults in this text are written out by hand: level 1, for one, must match the fallback
  // in EffectiveLogLevel.
  std::fputs(
      " \n"
      "  (none)              run under systemd (the unit that -install writes starts it so)\n"
      "  -install [args]     write the systemd unit QBService.service, which starts this program\n"
      "                      with args, create the group quilletbackup and add the sudo user\n"
      "  -uninstall          remove the unit\n"
      "  -start              start the installed service through systemctl\n"
      "  -stop               stop it through systemctl\n"
      "  -d                  run in this console; the key x stops it, h shows this text\n"
      "  -log                write the log file (the default)\n"
      "  -nolog              write no log file\n"
      "  -logfile <path>     write the log to path\n"
      "  -loglimit <MB>      start a new log file past this size (default 20)\n"
      "  -loglevel <n>       lines traced: 1 information and up (default), 2 warnings and\n"
      "                      errors, 3 errors only, 0 none of the general lines\n"
      "  -debugout           copy trace lines to standard error too\n"
      "  -nodebugout         do not (the default)\n"
      "  -dbgview <command>  start a trace viewer with that command\n"
      "  -h, --help          show this text and end\n"
      "Console keys with -d: x stop, e monitor on/off, t driver event tracing, a re-authorise,\n"
      "  c cancel the current job, l listing, r restore, s file status, d report a deletion.\n",
      stdout);
  // Keeps the text from waiting in the buffer when stdout is a pipe or a file.
  std::fflush(stdout);
}
