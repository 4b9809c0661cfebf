// A change monitor's port for the service's tests, served in this process: it logs what the
// service sends, answers GetSmrLog with the records a test queued (40 at most a reply, as the
// monitor does), GetKVVersion with the version the test sets, and attach and list requests
// from its own table. Thread-safe.
//
// Log entries: "connect", "disconnect", "0" (a GetSmrLog), "<command>/<value>" for commands
// 1 to 5 and 7, "8" (GetKVVersion), "6[<pid>,...]" (the ignore list up to its first 0),
// "attach <path>", "list".
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/ChangeRecord.h"
#include "platform/ByteOrder.h"
#include "platform/FilterPort.h"

namespace qb::test {

using RecordBytes = std::vector<uint8_t>;

struct RecordFields {
  uint32_t type = qb::driver::kSmrModified;
  uint32_t sequence = 1;
  std::string file;
  std::string dest;
  uint32_t pid = 4242;
  uint32_t flags = 0;
  uint32_t attributes = 0x20;
  uint32_t uid = ::getuid();
  uint32_t recordsAllocated = 1;
};

// A record of 4872 bytes as the monitor writes it.
inline RecordBytes MakeRecord(const RecordFields& fields) {
  qb::driver::_SMR_LOG_RECORD r;
  r.EventTime = 133000000000000000;
  r.RecordType = fields.type;
  r.SequenceNumber = fields.sequence;
  r.RecordsAllocated = fields.recordsAllocated;
  r.SmrId = 100001;
  r.FileAttributes = fields.attributes;
  r.ProcessId = fields.pid;
  r.Flags = fields.flags;
  qb::driver::Utf8ToUtf16Le(fields.file, r.FileName, qb::driver::kSmrMaxNameBytes);
  qb::driver::Utf8ToUtf16Le(fields.dest, r.DestName, qb::driver::kSmrMaxNameBytes);
  const auto sid = qb::driver::MakeUnixUserSid(fields.uid);
  r.Sid.assign(sid.begin(), sid.end());
  RecordBytes bytes(qb::driver::kSmrRecordSize);
  qb::driver::WriteSmrRecord(r, bytes.data());
  return bytes;
}

class FakeMonitor {
 public:
  explicit FakeMonitor(std::string path = qb::driver::MonitorPortPath(), uint32_t uid = ::getuid())
      : m_path(std::move(path)), m_uid(uid) {}
  ~FakeMonitor() { Close(); }
  FakeMonitor(const FakeMonitor&) = delete;
  FakeMonitor& operator=(const FakeMonitor&) = delete;

  // Listens; 0 or an errno value.
  int Open() {
    qb::platform::FilterPortCallbacks callbacks;
    callbacks.connect = [this] { Log("connect"); };
    callbacks.disconnect = [this] { Log("disconnect"); };
    callbacks.message = [this](std::string_view input, uint8_t* output, uint32_t outputLength, uint32_t,
                               uint32_t& bytes) { return Message(input, output, outputLength, bytes); };
    callbacks.attach = [this](const std::string& path) {
      Log("attach " + path);
      std::lock_guard<std::mutex> hold(m_lock);
      if (std::find(m_attached.begin(), m_attached.end(), path) != m_attached.end()) {
        return qb::platform::kStatusAlreadyAttached;
      }
      m_attached.push_back(path);
      return qb::platform::kStatusSuccess;
    };
    callbacks.list = [this] {
      Log("list");
      std::lock_guard<std::mutex> hold(m_lock);
      return m_attached;
    };
    callbacks.scope = [this](std::vector<std::string> folders) {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!folders.empty() && m_scopesToRefuse > 0) {
        --m_scopesToRefuse;
        return qb::platform::kStatusUnsuccessful;
      }
      m_scope = std::move(folders);
      return qb::platform::kStatusSuccess;
    };
    m_port = std::make_unique<qb::platform::FilterPort>(m_path, m_uid, std::move(callbacks));
    return m_port->Open();
  }
  // The monitor goes away: the client sees its connection end.
  void Close() {
    if (m_port) m_port->Close();
    m_port.reset();
  }

  // The folders the client last sent as the scope.
  std::vector<std::string> Scope() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_scope;
  }

  // The next count scopes that name folders are refused (every change stays reported).
  void RefuseScopes(int count) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_scopesToRefuse = count;
  }

  void SetVersion(uint16_t major, uint16_t minor) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_major = major;
    m_minor = minor;
  }
  void SetAttached(std::vector<std::string> volumes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_attached = std::move(volumes);
  }
  // Records are handed out only while fewer than limit have been (all of them by default).
  void SetReleaseLimit(uint64_t limit) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_releaseLimit = limit;
  }
  uint64_t Released() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_released;
  }
  void Queue(const RecordBytes& record) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_records.push_back(record);
  }
  size_t Waiting() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.size();
  }

  // Everything logged, or without the GetSmrLog polls.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_log;
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out = Log();
    out.erase(std::remove(out.begin(), out.end(), "0"), out.end());
    return out;
  }
  // Polls go unlogged (the log would grow with every one).
  void SetLogPolls(bool log) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_logPolls = log;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_log.clear();
  }
  bool Logged(const std::string& entry) {
    const std::vector<std::string> log = Log();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

 private:
  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_log.push_back(entry);
  }

  int32_t Message(std::string_view input, uint8_t* output, uint32_t outputLength, uint32_t& bytes) {
    if (input.size() < qb::driver::kDrvCommandSize) return qb::platform::kStatusInvalidParameter;
    const qb::driver::DrvCommand command = qb::driver::ReadDrvCommand(reinterpret_cast<const uint8_t*>(input.data()));
    std::lock_guard<std::mutex> hold(m_lock);
    switch (command.Command) {
      case qb::driver::kCmdGetSmrLog: {
        if (m_logPolls) m_log.push_back("0");
        if (m_records.empty() || m_released >= m_releaseLimit) return qb::platform::kStatusNoMoreEntries;
        while (!m_records.empty() && m_released < m_releaseLimit &&
               bytes / qb::driver::kSmrRecordSize < qb::driver::kMaxRecordsPerReply &&
               bytes + qb::driver::kSmrRecordSize <= outputLength) {
          std::memcpy(output + bytes, m_records.front().data(), qb::driver::kSmrRecordSize);
          bytes += qb::driver::kSmrRecordSize;
          m_records.pop_front();
          ++m_released;
        }
        return bytes ? qb::platform::kStatusSuccess : qb::platform::kStatusBufferTooSmall;
      }
      case qb::driver::kCmdGetKVVersion:
        m_log.push_back("8");
        if (outputLength < qb::driver::kMonitorVersionSize) return qb::platform::kStatusInvalidParameter;
        qb::platform::StoreLe16(output, m_major);
        qb::platform::StoreLe16(output + 2, m_minor);
        bytes = qb::driver::kMonitorVersionSize;
        return qb::platform::kStatusSuccess;
      case qb::driver::kCmdSetProcessIgnoreList: {
        std::string entry = "6[";
        for (size_t i = 0; i < qb::driver::kDrvCommandPids && command.ProcessIds[i]; ++i) {
          entry += (i ? "," : "") + std::to_string(command.ProcessIds[i]);
        }
        m_log.push_back(entry + "]");
        return qb::platform::kStatusSuccess;
      }
      default:
        if (command.Command > qb::driver::kCmdGetKVVersion) return qb::platform::kStatusInvalidParameter;
        m_log.push_back(std::to_string(command.Command) + "/" + std::to_string(command.Value));
        return qb::platform::kStatusSuccess;
    }
  }

  const std::string m_path;
  const uint32_t m_uid;
  std::unique_ptr<qb::platform::FilterPort> m_port;
  std::vector<std::string> m_scope;  // guarded by m_lock: the folders the client last sent
  int m_scopesToRefuse = 0;          // guarded by m_lock
  std::mutex m_lock;
  // Guarded by m_lock:
  std::vector<std::string> m_log;
  std::deque<RecordBytes> m_records;
  std::vector<std::string> m_attached;
  uint64_t m_releaseLimit = UINT64_MAX;
  uint64_t m_released = 0;
  bool m_logPolls = true;
  uint16_t m_major = qb::driver::kMonitorVersionMajor;
  uint16_t m_minor = qb::driver::kMonitorVersionMinor;
};

}  // namespace qb::test
