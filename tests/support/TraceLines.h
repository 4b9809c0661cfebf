// Collects the lines handed to a trace callback, for tests that check what was traced.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>

namespace qb::test {

class TraceLines {
 public:
  // The callback: install it with tbdSetOutputCallback or a library's own setter.
  static void Collect(int /*level*/, const char* line) {
    std::lock_guard lock(Lock());
    Text() += line ? line : "";
  }
  static void Clear() {
    std::lock_guard lock(Lock());
    Text().clear();
  }
  static std::string All() {
    std::lock_guard lock(Lock());
    return Text();
  }
  static bool Contains(const std::string& text) { return All().find(text) != std::string::npos; }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::string& Text() {
    static std::string text;  // guarded by Lock()
    return text;
  }
};

}  // namespace qb::test
