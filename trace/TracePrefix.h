// The prefix of a trace line, "%s %2d-%2d-%4d %2d:%02d:%02d.%03d %-5s(%4.4x)(%04lldms %06lldms
// %d%%) - " as printf would make it, written without printf: a line is formatted for every
// trace call that passes its filter. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Clock.h"

struct TracePrefixFields {
  std::string_view logName;
  qb::platform::LocalTime time;
  const char* levelName;
  uint32_t threadId;
  int64_t cpuSinceLastMs;
  int64_t cpuTotalMs;
  int32_t cpuPercent;
};

// Writes the prefix and a terminating NUL into out of capacity bytes: its length, or a
// negative number when it does not fit (out then holds nothing of use).
int FormatTracePrefix(char* out, size_t capacity, const TracePrefixFields& fields);
