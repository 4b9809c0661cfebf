// What the benchmarks share: wall seconds since a start, and a new folder for a run's files.
// Plain functions; thread-safe.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <string>

namespace qb::bench {

inline double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A new folder "<base>/<name>.XXXXXX", where base is QB_BENCH_DIR or else fallbackBase; empty
// when it could not be made.
inline std::string MakeRunFolder(const char* fallbackBase, const char* name) {
  const char* given = getenv("QB_BENCH_DIR");
  std::string templ = std::string(given ? given : fallbackBase) + "/" + name + ".XXXXXX";
  return mkdtemp(templ.data()) ? templ : std::string();
}

}  // namespace qb::bench
