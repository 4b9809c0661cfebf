// The logging options of the service program, as its command line and its service start
// arguments set them. The service object walks both (the command line first); what a later
// walk sets wins, and what it does not set stays. Not thread-safe: used by the service main
// thread before the workers start.
#pragma once

#include <functional>
#include <string>

struct CServiceOptions {
  int logOff = 0;       // 1: no log file
  std::string logFile;  // the log file path
  int logLimitMB = 20;  // the log file's roll size, megabytes
  int logLevel = 1;     // the generic trace threshold; 0 to 3, anything else counts as 1

  // Walks argv from index 1, tracing each option it takes; an option without its value is
  // traced at ERROR and skipped. "-?" prints the usage text; "-dbgview" hands its command to
  // startDbgView. Returns whether debugger output is on after this walk: only when
  // "-debugout" was the last of "-debugout" and "-nodebugout" in it.
  bool Process(int argc, const char* const* argv,
               const std::function<void(const std::string&)>& startDbgView);

  // Whether the command line asks for debugger output before the options are walked: the last
  // of "-debugout" and "-nodebugout" ahead of "-install" (after it, the unit's own arguments).
  static bool AsksDebugOut(int argc, const char* const* argv);

  // The trace threshold that logLevel gives.
  int EffectiveLogLevel() const;

  // The usage text on standard output.
  static void PrintUsage();
};
