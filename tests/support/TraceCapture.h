// Collects the trace lines written while it exists (one capture at a time per process).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "trace/Trace.h"

namespace qb::test {

class TraceCapture {
 public:
  TraceCapture() {
    std::lock_guard<std::mutex> hold(Lock());
    Lines().clear();
    tbdSetOutputCallback(&OnLine);
  }
  ~TraceCapture() { tbdSetOutputCallback(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  bool Contains(const std::string& text) const { return Count(text) > 0; }
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(Lock());
    return static_cast<size_t>(std::count_if(Lines().begin(), Lines().end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // The lines holding text, oldest first.
  std::vector<std::string> Matching(const std::string& text) const {
    std::lock_guard<std::mutex> hold(Lock());
    std::vector<std::string> out;
    std::copy_if(Lines().begin(), Lines().end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return out;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void OnLine(int, const char* line) {
    std::lock_guard<std::mutex> hold(Lock());
    Lines().push_back(line);
  }
};

}  // namespace qb::test
