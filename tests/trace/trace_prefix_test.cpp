// The line prefix, made without printf, is the one printf makes of the same fields.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "trace/TracePrefix.h"

namespace {

std::string WithPrintf(const TracePrefixFields& f) {
  char line[512];
  const std::string name(f.logName);
  // The numbers are minimum widths: thread 0x1 prints as 0001 but 0xabcdef in full, a CPU time of
  // -5 as -005, and a month of 1 with a leading blank.
  std::snprintf(line, sizeof line, "%s %2d-%2d-%4d %2d:%02d:%02d.%03d %-5s(%4.4x)(%04lldms %06lldms %d%%) - ",
                name.c_str(), f.time.month, f.time.day, f.time.year, f.time.hour, f.time.minute, f.time.second,
                f.time.millisecond, f.levelName, f.threadId, static_cast<long long>(f.cpuSinceLastMs),
                static_cast<long long>(f.cpuTotalMs), f.cpuPercent);
  return line;
}

TEST(TracePrefix, IsWhatPrintfMakesOfTheSameFields) {
  // Beside ordinary lines, the rows take years of three and five digits, empty names, negative
  // times and the ends of the integer ranges, where padding and signs are easiest to get wrong.
  const TracePrefixFields cases[] = {
      {"QBService", {2026, 12, 18, 3, 4, 5, 6}, "INFO", 0x7f2a, 0, 1642, 0},
      {"QBService", {2026, 1, 2, 23, 59, 59, 999}, "WARN", 0x1, 73, 2360, 100},
      {"QuilletBackupClient", {999, 10, 31, 12, 0, 0, 0}, "ERROR", 0xabcdef, 12345, 123456789, -27},
      {"", {10000, 7, 9, 0, 9, 9, 9}, "DISABLED", UINT32_MAX, -5, -1, INT32_MIN},
      {"x", {2026, 5, 5, 5, 5, 5, 5}, "", 0, INT64_MIN, INT64_MAX, INT32_MAX},
  };
  for (const TracePrefixFields& f : cases) {
    char line[512];
    const int n = FormatTracePrefix(line, sizeof line, f);
    const std::string expected = WithPrintf(f);
    // The length leaves out the closing null, as snprintf's result does.
    ASSERT_EQ(static_cast<int>(expected.size()), n) << expected;
    EXPECT_EQ(expected, std::string(line)) << expected;
  }
  // A buffer that cannot hold the widest prefix takes none.
  char small[40];
  // Unlike snprintf, which would return the full length, the formatter must answer with a negative
  // number.
  EXPECT_LT(FormatTracePrefix(small, sizeof small, cases[0]), 0);
}

}  // namespace
