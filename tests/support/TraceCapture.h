// Collects the trace lines written while it exists (one at a time per process).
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
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(Lock());
    return std::any_of(Lines().begin(), Lines().end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // Every line collected so far, joined.
  std::string Text() const {
    std::lock_guard<std::mutex> hold(Lock());
    std::string text;
    for (const std::string& line : Lines()) text += line;
    return text;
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
