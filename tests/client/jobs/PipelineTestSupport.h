// Helpers of the pipeline tests and benchmarks: a collecting element, test data and the rdiff
// tool.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/jobs/CPipelineElement.h"

namespace qb::test {

// Keeps every block it is given; refuses from the refuseAt-th write on (0: never); can fail
// its finish.
class CollectSink : public QuilletBackup_Client::CPipelineElement {
 public:
  explicit CollectSink(int refuseAt = 0, bool failFinish = false)
      : m_refuseAt(refuseAt), m_failFinish(failFinish) {}
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override {
    ++writes;
    if (m_refuseAt != 0 && writes >= m_refuseAt) return false;
    data.append(reinterpret_cast<const char*>(buffer + offset), length);
    sizes.push_back(length);
    return PassOn(buffer, offset, length);
  }
  std::string data;
  std::vector<size_t> sizes;
  int writes = 0;
  int finishes = 0;
  int closes = 0;

 protected:
  void OnClose() override { ++closes; }
  bool OnFinish() override {
    ++finishes;
    return !m_failFinish;
  }

 private:
  int m_refuseAt;
  bool m_failFinish;
};

// Deterministic data that compresses somewhat, like documents do.
inline std::string MakeData(size_t size, uint32_t seed = 1) {
  static const char* words[] = {"backup ", "quillet ", "file ", "version ", "delta ", "sign ",
                                "stream ", "block ",  "1234 ", "\n",       "data ",  "zz "};
  std::string out;
  out.reserve(size + 16);
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if ((x & 7) == 0) {
      out.push_back(static_cast<char>(x >> 8));
    } else {
      out += words[(x >> 4) % 12];
    }
  }
  out.resize(size);
  return out;
}

// Writes data through head in blocks of the given size, then finishes it.
inline bool Feed(QuilletBackup_Client::CPipelineElement& head, const std::string& data,
                 size_t block, bool finish = true) {
  for (size_t pos = 0; pos < data.size(); pos += block) {
    size_t n = data.size() - pos < block ? data.size() - pos : block;
    if (!head.Write(reinterpret_cast<const uint8_t*>(data.data()), pos, n)) return false;
  }
  return finish ? head.Finish() : true;
}

// Runs a shell command line; true when it exits with 0.
inline bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool HaveRdiff() { return RunShell("command -v rdiff >/dev/null 2>&1"); }

}  // namespace qb::test
