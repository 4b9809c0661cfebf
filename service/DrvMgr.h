// The service's end of the change monitor QuilletBackupMonitor: DrvMgr loads the monitor
// (connects to its port, or starts the program from the service's folder), attaches it to the
// local fixed disks, sends it commands, pulls its change records on a read thread and hands
// each one, as a SystemMod, to a DrvMgrCB on a dispatch thread.
//
// The read thread asks for up to 40 records at a time, and the monitor answers once it has a
// reply's worth, or a moment after the first record came, or, with none, after a quarter of a
// second; a monitor that answers an empty queue at once is asked ever less often, down to once
// in 40 ms. The thread checks the records' sequence numbers and their name and SID lengths,
// and queues them in buffers of a fixed pool of 2000; with fewer than a reply's worth free it
// first gives the dispatch thread up to 50 ms to catch up, the records waiting in the
// monitor's queue. A gap (the monitor dumped its queue) or an empty pool throws the service's
// whole backlog away and marks the next record (0x20000000, 0x40000000). The dispatch thread
// takes the records oldest first and calls the callback outside every lock of DrvMgr; nothing
// is allocated per record.
//
// Use (QBMMgr): construct; Start; GetVersion; ApplyTestOptions; SendIgnorePids;
// SendWriteReportInterval; AttachVolumes; to end, delete (the destructor stops). A DrvMgr
// serves one start: after Stop it is deleted.
//
// Thread-safety: Start, Stop, AttachVolumes and the destructor are called by one thread (the
// one that enables and disables the monitor); SendCmdInt, SendIgnorePids, GetVersion and
// SendWriteReportInterval may be called from any thread while it runs (one port round trip at
// a time). The callback runs on the dispatch thread only, one record at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/ChangeRecord.h"
#include "platform/StoppableThread.h"
#include "service/SystemMod.h"
#include "service/TAVolList.h"

// In place of a record: the read thread ended because the monitor went away.
inline SystemMod* const kDrvEventDriverDied = reinterpret_cast<SystemMod*>(1);

class DrvMgrCB {
 public:
  virtual ~DrvMgrCB() = default;
  // One change record, valid for the call only; or kDrvEventDriverDied once the monitor went
  // away. Runs on the dispatch thread.
  virtual void OnDrvEvent(SystemMod* mod) = 0;
};

struct DrvMgrOptions {
  std::string portPath;        // default: the monitor's port under $QB_ROOT
  std::string programPath;     // default: QuilletBackupMonitor in the service's folder
  uint32_t monitorUid = 0;     // the uid the monitor must run as; another only in tests
  std::string mountInfoPath = "/proc/self/mountinfo";
  std::string sysfsRoot = "/sys";
  std::string extraMounts;     // ";"-separated mounts attached besides the fixed disks
};

class DrvMgr {
 public:
  static constexpr size_t kRecordBuffers = 2000;
  static constexpr int kServiceZoneRecords = 400;
  static constexpr int kDriverZoneRecords = 200;
  static constexpr uint16_t kVersionMajor = 1;
  static constexpr uint16_t kVersionMinor = 3;
  // The longest name a record may carry: its field less the terminating zero.
  static constexpr uint32_t kMaxNameBytes = qb::driver::kSmrNameFieldSize - 2;
  static constexpr uint32_t kDebugOutputFlags = 3;  // errors and warnings
  // The backlog warnings are traced at most this often.
  static constexpr uint64_t kBacklogTraceIntervalMs = 60000;

  explicit DrvMgr(DrvMgrOptions options = {});
  ~DrvMgr();
  DrvMgr(const DrvMgr&) = delete;
  DrvMgr& operator=(const DrvMgr&) = delete;

  // 0 running; 1 a thread failed to start; 2 the load privilege was refused; 3 the monitor
  // failed to load; 4 its port failed to open.
  int Start(DrvMgrCB* callback);
  // Stops both threads (never killing one), drops the records not yet dispatched, puts the
  // monitor into bypass, closes the port and unloads the monitor. Always 0; may run again.
  int Stop();

  // One command block with a value: 0 or -1.
  int SendCmdInt(int command, int value);
  // The folders whose changes the monitor reports (none: all), in parts when they do not fit
  // one request: 0 once the monitor took them all, else -1 (it keeps its earlier scope).
  int SendScope(const std::vector<std::string>& folders);
  // SetWriteReportInterval: the result of the send.
  int SendWriteReportInterval(int ms);
  // True when the monitor answers version 1.003.
  bool GetVersion();
  // SetProcessIgnoreList with the first ten ids at most (none clears the list): 0, or -1 for
  // a null list or a failed send.
  int SendIgnorePids(const uint32_t* pids, size_t count);
  // The monitor's debug output: errors and warnings while the change path's traces are on
  // (the test switch "test.notrace" is 0, the console key "t"), otherwise none. 0.
  int ApplyTestOptions();
  // Attaches the monitor to every fixed, non-USB disk mount (ext2/3/4, xfs, btrfs, f2fs) and
  // the extra mounts, those that hold the folders in first before the others, then rebuilds
  // the volume table. 0.
  int AttachVolumes(const std::vector<std::string>& first = {});
  // The mount points of the volumes the monitor is attached to, as last listed.
  std::vector<std::string> AttachedVolumes();

  // Converts one name field of a record into out (UTF-8): cut at its first zero; emptied when
  // it is not UTF-16 or lies under no volume of the table. Returns its stream name: names
  // here have none (":" is an ordinary character), so always empty.
  static std::string_view ToDosPath(const uint8_t* record, qb::driver::SmrNameField field,
                                    const TAVolList& volumes, std::string& out);
  // Whether the record's name and SID lengths fit their fields (a name leaves room for its
  // terminating zero).
  static bool IsSoundRecord(const uint8_t* record);

 private:
  struct Core;
  static void ReadProc(Core& core);
  static void DispatchProc(Core& core);
  static void ClearBacklog(Core& core);
  void RefreshVolumes();

  const DrvMgrOptions m_options;
  std::shared_ptr<Core> m_core;  // shared with the threads
  qb::platform::StoppableThread m_reader;
  qb::platform::StoppableThread m_dispatcher;
  bool m_readerStarted = false;
  bool m_dispatcherStarted = false;
};
