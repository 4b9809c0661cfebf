// A change monitor over a FakeFilterSystem for tests: events go in, records come out decoded,
// debug lines are collected, and the clock is the test's. Single test thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeFilterSystem.h"
#include "driver/CQBMonitor.h"
#include "driver/ChangeRecord.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace qb::test {

// One record as a test looks at it.
struct Record {
  uint32_t type = 0;
  uint32_t sequence = 0;
  uint32_t pid = 0;
  uint32_t smrId = 0;
  uint32_t flags = 0;
  uint32_t attributes = 0;
  uint32_t writeLength = 0;
  int64_t writeOffset = 0;
  std::string name;
  std::string dest;
  std::string sid;
};

inline Record DecodeRecord(const uint8_t* bytes) {
  qb::driver::_SMR_LOG_RECORD r;
  Record out;
  // Bytes that ReadSmrRecord refuses give a record of defaults, with type 0 and empty names,
  // rather than an error.
  if (!qb::driver::ReadSmrRecord(bytes, r)) return out;
  out.type = r.RecordType;
  out.sequence = r.SequenceNumber;
  out.pid = r.ProcessId;
  out.smrId = r.SmrId;
  out.flags = r.Flags;
  out.attributes = r.FileAttributes;
  out.writeLength = r.WriteLength;
  out.writeOffset = r.WriteOffset;
  qb::driver::Utf16LeToUtf8(r.FileName, out.name);
  qb::driver::Utf16LeToUtf8(r.DestName, out.dest);
  out.sid = r.Sid;
  return out;
}

inline std::vector<Record> DecodeRecords(const uint8_t* bytes, size_t size) {
  std::vector<Record> records;
  // An incomplete record at the end is skipped: two and a half records' worth of bytes gives two.
  for (size_t at = 0; at + qb::driver::kSmrRecordSize <= size; at += qb::driver::kSmrRecordSize) {
    records.push_back(DecodeRecord(bytes + at));
  }
  return records;
}

// The SID's raw bytes rather than its S-1-... text, so the result compares directly with
// Record::sid.
inline std::string SidOf(uint32_t uid) {
  const auto sid = qb::driver::MakeUnixUserSid(uid);
  return std::string(sid.begin(), sid.end());
}

class MonitorHarness {
 public:
  explicit MonitorHarness(uint32_t portUid = ::getuid()) {
    auto system = std::make_unique<FakeFilterSystem>();
    // Taken before the move: ownership goes to the monitor, and this pointer is the harness's way
    // to reach the fake afterwards.
    m_system = system.get();
    qb::driver::MonitorOptions options;
    options.portPath = m_dir.File("monitor/QBMonitorPort");
    options.portPeerUid = portUid;
    // The clock and the sink below capture this, so the harness must stay at one address; its
    // mutex and atomic members already rule out copying and moving.
    options.now = [this] { return m_now.load(); };
    m_monitor = std::make_unique<qb::driver::CQBMonitor>(std::move(system), options);
    // Installed before DriverEntry, so lines written during the start are collected as well.
    m_monitor->DbgOut().SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(m_linesLock);
      m_lines.push_back(line);
    });
    m_started = m_monitor->DriverEntry() == 0;
  }
  ~MonitorHarness() {
    m_monitor->FilterUnload();
    // Destroyed here by hand because m_linesLock and m_lines are declared after m_monitor. Left to
    // the members' own order they would go first, while the sink could still use them.
    m_monitor.reset();
  }

  bool Started() const { return m_started; }
  FakeFilterSystem& System() { return *m_system; }
  qb::driver::CQBMonitor& Monitor() { return *m_monitor; }
  std::string PortPath() const { return m_dir.File("monitor/QBMonitorPort"); }
  void SetNow(int64_t systemTime) { m_now.store(systemTime); }
  int64_t Now() const { return m_now.load(); }

  // Runs one command block as the port would; the status.
  int32_t Command(const qb::driver::DrvCommandBytes& block) {
    uint8_t out[16];
    uint32_t bytes = 0;
    // Only the status is passed on; the output buffer and its byte count are dropped.
    return m_monitor->Commands().R3Message(
        std::string_view(reinterpret_cast<const char*>(block.data()), block.size()), out, sizeof out, 0, bytes);
  }
  int32_t Command(uint32_t command, uint32_t value) { return Command(qb::driver::MakeDrvCommand(command, value)); }

  // Hands events to the event thread and waits until it has delivered them.
  bool Deliver(const std::vector<qb::platform::FilterEvent>& events) {
    // Read before the push, or events already delivered would be counted twice. With 5 delivered
    // so far and 3 handed over, the target is 8.
    const uint64_t target = m_monitor->Manager().EventsDelivered() + events.size();
    m_system->Push(events);
    return WaitUntil([&] { return m_monitor->Manager().EventsDelivered() >= target; }, 60000);
  }

  // Every queued record, taken out of the queue.
  std::vector<Record> Drain() {
    // Room for 1100 records in one fetch.
    std::vector<uint8_t> buffer(qb::driver::kSmrRecordSize * 1100);
    uint32_t bytes = 0;
    m_monitor->Queue().GetQueuedSmrs(buffer.data(), buffer.size(), bytes);
    // Closes the fetch as one whose reply got through; the pair belongs together on each call.
    m_monitor->Queue().Replied(true);
    return DecodeRecords(buffer.data(), bytes);
  }

  bool HasLine(const std::string& text) { return LineCount(text) > 0; }
  size_t LineCount(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_linesLock);
    size_t count = 0;
    // Adds one for each line that contains the text, however often it occurs in that line.
    for (const std::string& line : m_lines) count += line.find(text) != std::string::npos;
    return count;
  }

 private:
  // Declared first and so destroyed last: the folder that holds the port path outlives the
  // monitor.
  TempDir m_dir;
  FakeFilterSystem* m_system = nullptr;
  // Atomic, since the monitor may ask for the time on a thread other than the test's.
  std::atomic<int64_t> m_now{133000000000000000};
  std::unique_ptr<qb::driver::CQBMonitor> m_monitor;
  bool m_started = false;
  std::mutex m_linesLock;
  std::vector<std::string> m_lines;
};

}  // namespace qb::test
