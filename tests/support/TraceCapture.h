// Collects the lines of this program's trace while it exists, detail lines included (one
// capture at a time).
#pragma once

#include <string>
#include <vector>

#include "support/TraceLines.h"
#include "trace/Trace.h"

namespace qb::test {

class TraceCapture {
 public:
  TraceCapture() : m_verboseState(tbdGetCategoryState(tbdVerboseCategory())) {
    TraceLines::Clear();
    tbdSetCategoryState(tbdVerboseCategory(), TB_INFO);
    tbdSetOutputCallback(&TraceLines::Collect);
  }
  ~TraceCapture() {
    tbdSetOutputCallback(nullptr);
    tbdSetCategoryState(tbdVerboseCategory(), m_verboseState);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  bool Contains(const std::string& text) const { return TraceLines::Contains(text); }
  size_t Count(const std::string& text) const { return TraceLines::Count(text); }
  std::vector<std::string> Matching(const std::string& text) const { return TraceLines::Matching(text); }
  // Every line collected so far, joined.
  std::string Text() const { return TraceLines::All(); }

 private:
  const int m_verboseState;
};

}  // namespace qb::test
