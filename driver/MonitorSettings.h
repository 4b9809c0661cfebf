// The monitor-wide words that the port commands set and the operation callbacks read
// without a lock: each is atomic, so a callback sees the old or the new value of each word
// (and may see part of a new ignore list). Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "driver/ChangeRecord.h"

namespace qb::driver {

constexpr int32_t kOpModeBypass = 0;
constexpr int32_t kOpModeNoLog = 1;
constexpr int32_t kOpModeDropLog = 2;
constexpr int32_t kOpModeNormal = 3;
constexpr int64_t kWriteReportIntervalAtLoad = 0x0FFFFFFFFFFFFFFF;

struct MonitorSettings {
  std::atomic<int32_t> OpMode{kOpModeBypass};
  std::atomic<int64_t> WriteReportInterval{kWriteReportIntervalAtLoad};  // 100 ns units
  std::array<std::atomic<uint32_t>, kDrvCommandPids> ProcessIgnoreList{};
  // Non-zero: nothing enters the lazy-write cache.
  std::atomic<int32_t> ShutdownCount{0};
};

}  // namespace qb::driver
