// Collects the lines handed to a trace callback, for tests that check what was traced.
// Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace qb::test {

class TraceLines {
 public:
  // The callback: install it with tbdSetOutputCallback or a library's own setter.
  static void Collect(int /*level*/, const char* line) {
    std::lock_guard lock(Lock());
    Lines().emplace_back(line ? line : "");
  }
  static void Clear() {
    std::lock_guard lock(Lock());
    Lines().clear();
  }
  static std::string All() {
    std::lock_guard lock(Lock());
    std::string text;
    for (const std::string& line : Lines()) text += line;
    return text;
  }
  static bool Contains(const std::string& text) { return All().find(text) != std::string::npos; }
  // How many lines hold text.
  static size_t Count(const std::string& text) { return Matching(text).size(); }
  // The lines holding text, oldest first.
  static std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard lock(Lock());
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
    static std::vector<std::string> lines;  // guarded by Lock()
    return lines;
  }
};

}  // namespace qb::test
