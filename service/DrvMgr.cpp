/*
 * Brings file event records from the monitor program to a DrvMgrCB through two threads that share
 * a Core. ReadProc asks the monitor for replies, checks the sequence number and lengths of the
 * records and copies the sound ones into buffers of a fixed pool; DispatchProc takes them oldest
 * first, turns their names into UTF-8 paths and calls back. Buffers circle between pool and queue
 * under Core::lock; when they run out, the queue is thrown away and the record stored next is
 * flagged. Start connects before it creates the threads; Stop ends the dispatcher, then the
 * reader, and then closes the port.
 */
#include "service/DrvMgr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FilterClient.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Volumes.h"
#include "service/CTestOptions.h"
#include "service/QBUserCache.h"
#include "service/SetPrivilege.h"
#include "trace/Trace.h"

using qb::platform::LoadLe16;
using qb::platform::LoadLe32;
using qb::platform::StoreLe32;
namespace smr = qb::driver::smr;
using qb::driver::kSmrRecordSize;

namespace {

constexpr int kInfo = TbCode(TB_INFO, 0);
constexpr int kWarn = TbCode(TB_WARN, 0);
constexpr int kError = TbCode(TB_ERROR, 0);

constexpr char kMonitorProgram[] = "QuilletBackupMonitor";
constexpr uint32_t kThreadStopMs = 5000;
// How long a round trip in flight may end by itself before the stop wakes it.
constexpr uint32_t kReaderGraceMs = 1000;
constexpr uint32_t kIdlePollMs = 5;
// While the monitor has nothing, the read thread asks ever less often, down to this pause.
constexpr uint32_t kIdlePollMostMs = 40;
// The longest the read thread waits for the dispatch thread to free buffers before it reads.
constexpr uint32_t kReaderHoldMs = 50;
constexpr int kHighestPriority = 2;
constexpr int kAboveNormalPriority = 1;
constexpr size_t kReadBufferBytes = qb::driver::kMaxRecordsPerReply * kSmrRecordSize;
constexpr size_t kNameScratchBytes = 2048;

constexpr const char* kAttachedFsTypes[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs"};

// Fills in only the paths that are empty, so port and program can be set independently. The
// constructor stores the result in m_options first, because the Core is built from m_options and
// not from the caller's argument.
DrvMgrOptions Complete(DrvMgrOptions options) {
  if (options.portPath.empty()) options.portPath = qb::driver::MonitorPortPath();
  if (options.programPath.empty()) options.programPath = qb::platform::ProgramDir() + kMonitorProgram;
  return options;
}

std::vector<qb::platform::MountInfo> ReadMounts(const std::string& path) {
  std::string text;
  if (!qb::platform::ReadFileToString(path, text)) return {};
  return qb::platform::ParseMountInfo(text);
}

bool IsAttachedFsType(const std::string& type) {
  return std::find(std::begin(kAttachedFsTypes), std::end(kAttachedFsTypes), type) != std::end(kAttachedFsTypes);
}

}  // namespace

// What the two threads share with the owner. It lives as long as any of them, so a thread
// left running after a failed stop never reaches freed memory.
struct DrvMgr::Core {
  explicit Core(const DrvMgrOptions& options)
      : port({options.portPath, options.programPath, options.monitorUid}),
        buffers(new uint8_t[kRecordBuffers * kSmrRecordSize]),
        ring(kRecordBuffers),
        readBuffer(kReadBufferBytes) {
    // Cuts the one allocation into slices of kSmrRecordSize bytes: slice 3 starts at 3 *
    // kSmrRecordSize. After the reserve ReturnRecord never has to allocate, since the pool cannot
    // hold more than all the buffers.
    pool.reserve(kRecordBuffers);
    for (size_t i = 0; i < kRecordBuffers; ++i) pool.push_back(buffers.get() + i * kSmrRecordSize);
    fileName.reserve(kNameScratchBytes);
    destName.reserve(kNameScratchBytes);
    processName.reserve(kNameScratchBytes);
  }

  // Under lock: the oldest queued record, or null.
  uint8_t* PopReceived() {
    if (received == 0) return nullptr;
    uint8_t* record = ring[head];
    head = (head + 1) % ring.size();
    --received;
    return record;
  }
  // Under lock; true when the queue was empty before.
  bool PushReceived(uint8_t* record) {
    // The ring has as many slots as there are buffers, so it cannot overflow and needs no test for
    // a full queue. The modulo wraps the tail: in a ring of 8 with head 6 and 3 records queued,
    // the new one goes to slot (6 + 3) % 8 = 1.
    ring[(head + received) % ring.size()] = record;
    return ++received == 1;
  }
  // Under lock: a buffer from the head of the pool (the most recently freed), or null.
  uint8_t* GetFreeRecord() {
    if (pool.empty()) return nullptr;
    uint8_t* record = pool.back();
    pool.pop_back();
    return record;
  }
  // Under lock.
  void ReturnRecord(uint8_t* record) { pool.push_back(record); }

  qb::platform::FilterClient port;
  const std::unique_ptr<uint8_t[]> buffers;  // kRecordBuffers records

  std::mutex lock;
  // Guarded by lock: every buffer is in the pool, in the received queue or held by the
  // dispatch thread.
  std::vector<uint8_t*> pool;
  std::vector<uint8_t*> ring;  // the received queue, oldest at head
  size_t head = 0;
  size_t received = 0;
  DrvMgrCB* callback = nullptr;
  bool stop = false;
  // Replaced as a whole and never changed in place: whoever copied the pointer under lock may go
  // on reading that list without the lock while RefreshVolumes swaps in a new one.
  std::shared_ptr<const TAVolList> volumes = std::make_shared<TAVolList>();

  std::atomic<bool> readerDied{false};  // set by the reader, cleared by the dispatcher
  qb::platform::Event queued{false};    // the received queue became non-empty
  qb::platform::Event freed{false};     // the pool has a reply's worth of buffers again
  // Both threads wait on this event, so it has to stay set until Stop resets it at its end.
  qb::platform::Event stopEvent{true};
  qb::platform::Event readerEnded{true};

  // The reader's own.
  std::vector<uint8_t> readBuffer;
  uint32_t nextSequence = 0;
  // The dispatcher's own.
  int driverZone = 0;
  int serviceZone = 0;
  bool backlogTraced = false;
  uint64_t backlogTracedMs = 0;
  QBUserCache users;
  std::string fileName;
  std::string destName;
  std::string processName;
};

DrvMgr::DrvMgr(DrvMgrOptions options)
    : m_options(Complete(std::move(options))), m_core(std::make_shared<Core>(m_options)) {}

DrvMgr::~DrvMgr() { Stop(); }

// Returns 0 when running, 2 when the load privilege is refused, 3 when the monitor cannot be
// loaded, 4 when it cannot be connected and 1 when a thread cannot be created. After a 1 the
// reader may already be running; Stop ends it.
int DrvMgr::Start(DrvMgrCB* callback) {
  Core& core = *m_core;
  {
    std::lock_guard<std::mutex> hold(core.lock);
    core.callback = callback;
  }
  tbdprintf(kInfo, "DrvMgr::Start:\n");
  // Starting a monitor that runs as root takes the load privilege.
  if (m_options.monitorUid == 0 && !SetPrivilege(kSeLoadDriverPrivilege, true)) {
    tbdprintf(kError, "DrvMgr::Start: SetPrivilege failed\n");
    return 2;
  }
  int32_t hr = core.port.Load();
  if (hr == qb::platform::kHrAlreadyRunning) {
    tbdprintf(kWarn, "DrvMgr::Start: filter already loaded\n");
  } else if (qb::platform::HrFailed(hr)) {
    tbdprintf(kError, "DrvMgr::Start: Load failed 0x%08x\n", static_cast<unsigned>(hr));
    return 3;
  }
  hr = core.port.Connect();
  if (qb::platform::HrFailed(hr)) {
    tbdprintf(kError, "DrvMgr::Start: connect failed 0x%08x\n", static_cast<unsigned>(hr));
    return 4;
  }
  SendCmdInt(qb::driver::kCmdSetOpModeNormal, 1);
  // Volumes attached before this start are taken from the first record on.
  RefreshVolumes();

  std::shared_ptr<Core> shared = m_core;
  m_readerStarted = m_reader.Start("QBDrvReader", [shared](qb::platform::Event&) { ReadProc(*shared); });
  if (!m_readerStarted) {
    tbdprintf(kError, "DrvMgr::Start: create Reader failed %d\n", errno);
    return 1;
  }
  m_dispatcherStarted = m_dispatcher.Start("QBDrvDispatch", [shared](qb::platform::Event&) { DispatchProc(*shared); });
  if (!m_dispatcherStarted) {
    tbdprintf(kError, "DrvMgr::Start: create Dispatch failed %d\n", errno);
    return 1;
  }
  tbdprintf(kInfo, "DrvMgr::Start: done\n");
  return 0;
}

int DrvMgr::Stop() {
  Core& core = *m_core;
  {
    std::lock_guard<std::mutex> hold(core.lock);
    // The flag ends a thread's loop at its next round, the event cuts short a wait in progress.
    // Both are needed, because a thread may be at either point.
    core.stop = true;
  }
  core.stopEvent.Set();
  tbdprintf(kInfo, "DrvMgr::Stop:\n");

  // The dispatcher first: no callback runs once it has stopped.
  if (m_dispatcherStarted) {
    if (m_dispatcher.Stop(kThreadStopMs)) {
      tbdprintf(kInfo, "DrvMgr::Stop: Dispatch stopped normally\n");
    } else {
      tbdprintf(kError, "DrvMgr::Stop: Dispatch thread didn't stop!\n");
    }
    m_dispatcherStarted = false;
  }
  if (m_readerStarted) {
    // A round trip that does not end by itself is woken by ending the connection.
    if (!core.readerEnded.Wait(kReaderGraceMs)) core.port.Shutdown();
    if (m_reader.Stop(kThreadStopMs)) {
      tbdprintf(kInfo, "DrvMgr::Stop: Reader stopped normally\n");
    } else {
      tbdprintf(kError, "DrvMgr::Stop: Read thread didn't stop!\n");
    }
    m_readerStarted = false;
  }
  // Records the dispatcher did not reach go back to the pool undelivered, so that old events are
  // not handed out after a later Start.
  ClearBacklog(core);

  tbdprintf(kInfo, "DrvMgr::Stop:  setting bypass\n");
  SendCmdInt(qb::driver::kCmdSetOpModeBypass, 1);
  core.port.Close();
  tbdprintf(kInfo, "DrvMgr::Stop:  unloading driver\n");
  const int32_t hr = core.port.Unload();
  if (qb::platform::HrFailed(hr)) tbdprintf(kError, "DrvMgr::Stop: Unload failed 0x%08x\n", static_cast<unsigned>(hr));

  {
    std::lock_guard<std::mutex> hold(core.lock);
    core.callback = nullptr;
    core.stop = false;
  }
  core.stopEvent.Reset();
  tbdprintf(kInfo, "DrvMgr::Stop:  done\n");
  return 0;
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
// ReadProc, which already holds it at that point, repeats the loop in place.
void DrvMgr::ClearBacklog(Core& core) {
  std::lock_guard<std::mutex> hold(core.lock);
  while (uint8_t* record = core.PopReceived()) core.ReturnRecord(record);
}

int DrvMgr::SendCmdInt(int command, int value) {
  const qb::driver::DrvCommandBytes block =
      qb::driver::MakeDrvCommand(static_cast<uint32_t>(command), static_cast<uint32_t>(value));
  uint32_t bytes = 0;
  const int32_t hr = m_core->port.SendMessage(block.data(), block.size(), nullptr, 0, bytes);
  if (qb::platform::HrFailed(hr)) {
    tbdprintf(kError, "DrvMgr::SendCmdInt: cmd = %d, val = %d failed 0x%08x\n", command, value,
              static_cast<unsigned>(hr));
    return -1;
  }
  return 0;
}

int DrvMgr::SendScope(const std::vector<std::string>& folders) {
  size_t parts = 0;
  const int32_t hr = m_core->port.SetScope(folders, &parts);
  if (qb::platform::HrFailed(hr)) {
    tbdprintf(kError, "DrvMgr::SendScope: %zu folders failed 0x%08x\n", folders.size(), static_cast<unsigned>(hr));
    return -1;
  }
  if (parts > 1) tbdprintf(kInfo, "DrvMgr::SendScope: %zu folders sent in %zu parts\n", folders.size(), parts);
  return 0;
}

int DrvMgr::SendWriteReportInterval(int ms) { return SendCmdInt(qb::driver::kCmdSetWriteReportInterval, ms); }

bool DrvMgr::GetVersion() {
  const qb::driver::DrvCommandBytes block = qb::driver::MakeDrvCommand(qb::driver::kCmdGetKVVersion, 0);
  alignas(4) uint8_t out[qb::driver::kMonitorVersionSize] = {};
  uint32_t bytes = 0;
  const int32_t hr = m_core->port.SendMessage(block.data(), block.size(), out, sizeof out, bytes);
  if (qb::platform::HrFailed(hr)) {
    tbdprintf(kError, "DrvMgr::GetVersion: failed 0x%08x\n", static_cast<unsigned>(hr));
    return false;
  }
  const int major = LoadLe16(out);
  const int minor = LoadLe16(out + 2);
  tbdprintf(kInfo, "DrvMgr::GetVersion: ret %d.%03d\n", major, minor);
  // Both numbers must match exactly; a higher minor is refused too. The reply holds them as
  // little-endian 16-bit values, major first: the bytes 02 00 05 00 are major 2 and minor 5,
  // traced as 2.005.
  if (major == kVersionMajor && minor == kVersionMinor) return true;
  tbdprintf(kError, "DrvMgr::GetVersion: want %d.%03d\n", kVersionMajor, kVersionMinor);
  tbdprintf(kError, "DrvMgr::GetVersion:  got %d.%03d\n", major, minor);
  return false;
}

int DrvMgr::SendIgnorePids(const uint32_t* pids, size_t count) {
  if (!pids) return -1;
  const qb::driver::DrvCommandBytes block = qb::driver::MakeIgnoreListCommand(pids, count);
  uint32_t bytes = 0;
  const int32_t hr = m_core->port.SendMessage(block.data(), block.size(), nullptr, 0, bytes);
  if (qb::platform::HrFailed(hr)) {
    tbdprintf(kError, "DrvMgr::SendIgnorePids: failed 0x%08x\n", static_cast<unsigned>(hr));
    return -1;
  }
  return 0;
}

int DrvMgr::ApplyTestOptions() {
  SendCmdInt(qb::driver::kCmdSetDbgOutFlags, CTestOptions::NoTrace() ? 0 : kDebugOutputFlags);
  return 0;
}

// Collects the mount points, puts them in order and attaches them one by one. A failed attach is
// traced and the others are still tried, so the result is always 0; AttachedVolumes shows the list
// the monitor gave afterwards.
int DrvMgr::AttachVolumes(const std::vector<std::string>& first) {
  std::vector<std::string> mounts;
  for (const qb::platform::MountInfo& mount : ReadMounts(m_options.mountInfoPath)) {
    uint32_t major = 0;
    uint32_t minor = 0;
    // A mount is taken when all three tests hold: a listed file-system type, a block device behind
    // it, and that device fixed and not on USB. Their order matters, since MountBlockDevice fills
    // the numbers the last test uses.
    if (IsAttachedFsType(mount.fsType) && qb::platform::MountBlockDevice(mount, major, minor) &&
        qb::platform::IsFixedNonUsbDevice(major, minor, m_options.sysfsRoot)) {
      mounts.push_back(mount.mountPoint);
    }
  }
  size_t at = 0;
  // Splits extraMounts at ';' without the type and device tests above. The <= lets the piece after
  // the last ';' through, and blank pieces are skipped: "/a; /b;" gives "/a", "/b" and an empty
  // third piece.
  while (at <= m_options.extraMounts.size()) {
    size_t end = m_options.extraMounts.find(';', at);
    if (end == std::string::npos) end = m_options.extraMounts.size();
    std::string mount = m_options.extraMounts.substr(at, end - at);
    mount.erase(0, mount.find_first_not_of(" \t"));
    mount.erase(mount.find_last_not_of(" \t") + 1);
    if (!mount.empty()) mounts.push_back(std::move(mount));
    at = end + 1;
  }
  // The mounts that hold the folders named first come first, in the order given.
  std::vector<std::string> ordered;
  for (const std::string& folder : first) {
    auto holder = mounts.end();
    size_t longest = 0;
    for (auto it = mounts.begin(); it != mounts.end(); ++it) {
      std::string point = *it;
      // The added slash makes the match end at a folder border: "/home/" is a prefix of
      // "/home/ann" but not of "/homes/ann".
      if (point.empty() || point.back() != '/') point.push_back('/');
      // The longest match is the mount nearest to the folder: for "/home/ann/docs" the root scores
      // 1 and "/home/" scores 6, so "/home" is chosen. On equal lengths the >= takes the later
      // entry.
      if (folder.compare(0, point.size(), point) == 0 && point.size() >= longest) {
        holder = it;
        longest = point.size();
      }
    }
    if (holder == mounts.end()) continue;
    ordered.push_back(std::move(*holder));
    mounts.erase(holder);
  }
  ordered.insert(ordered.end(), std::make_move_iterator(mounts.begin()), std::make_move_iterator(mounts.end()));
  for (const std::string& path : ordered) {
    tbdprintf(kInfo, "   attaching to vol %s\n", path.c_str());
    const int32_t hr = m_core->port.Attach(path);
    if (hr == qb::platform::kHrAlreadyAttached) {
      tbdprintf(kWarn, "      already attached\n");
    } else if (qb::platform::HrFailed(hr)) {
      tbdprintf(kError, "      attach failed 0x%08x\n", static_cast<unsigned>(hr));
    }
  }
  // The dispatcher blanks names that lie on no volume of the list, so the list has to be renewed
  // once volumes have been attached.
  RefreshVolumes();
  return 0;
}

std::vector<std::string> DrvMgr::AttachedVolumes() {
  std::shared_ptr<const TAVolList> volumes;
  {
    std::lock_guard<std::mutex> hold(m_core->lock);
    volumes = m_core->volumes;
  }
  std::vector<std::string> paths;
  for (const TAVolInfo& entry : volumes->Entries()) paths.push_back(entry.volume);
  return paths;
}

void DrvMgr::RefreshVolumes() {
  std::vector<std::string> attached;
  const int32_t hr = m_core->port.ListVolumes(attached);
  if (qb::platform::HrFailed(hr)) {
    // The trace names TAVolList, as the log always has; the code is the driver manager's.
    tbdprintf(kError, "TAVolList::Init: get iterater failed! 0x%08x\n", static_cast<unsigned>(hr));
  }
  auto volumes = std::make_shared<TAVolList>();
  volumes->Init(attached, ReadMounts(m_options.mountInfoPath));
  std::lock_guard<std::mutex> hold(m_core->lock);
  m_core->volumes = std::move(volumes);
}

// The name lengths count bytes of UTF-16 text, so an odd one such as 7 would cut a character unit
// in two. A length of 0 passes.
bool DrvMgr::IsSoundRecord(const uint8_t* record) {
  for (size_t slot : {smr::kFileNameLength, smr::kDestNameLength, smr::kProcessNameLength}) {
    const uint32_t length = LoadLe32(record + slot);
    if (length > kMaxNameBytes || length % 2 != 0) return false;
  }
  return LoadLe32(record + smr::kSidLength) <= qb::driver::kSmrSidFieldSize;
}

// Writes the name as a UTF-8 path into out, and leaves out empty when the conversion fails or no
// volume of the list holds the path. The event is still delivered then, with that name blank.
std::string_view DrvMgr::ToDosPath(const uint8_t* record, qb::driver::SmrNameField field, const TAVolList& volumes,
                                   std::string& out) {
  std::string_view name = qb::driver::SmrNameBytes(record, field);
  // The name ends at its first zero character.
  for (size_t at = 0; at + 1 < name.size(); at += 2) {
    if (name[at] == 0 && name[at + 1] == 0) {
      name = name.substr(0, at);
      break;
    }
  }
  if (!qb::driver::Utf16LeToUtf8(name, out) ||
      (!out.empty() && !volumes.Find(out))) {
    out.clear();
  }
  return {};
}

// Runs until Stop or until the connection is gone. This is the one thread that takes buffers from
// the pool and the one that uses readBuffer and nextSequence, so those two need no lock.
void DrvMgr::ReadProc(Core& core) {
  tbdprintf(kInfo, "DrvMgr::ReadProc: starting...\n");
  if (!qb::platform::SetCurrentThreadPriority(kHighestPriority)) {
    tbdprintf(kError, "DrvMgr::Start: set readproc priority failed %d\n", errno);
  }
  const qb::driver::DrvCommandBytes block = qb::driver::MakeDrvCommand(qb::driver::kCmdGetSmrLog, 0);
  bool gap = false;  // a gap seen and not yet marked on a queued record
  uint32_t idleMs = kIdlePollMs;
  // The first request is answered at once: the start's commands come right behind it.
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(core.lock);
      if (core.stop) break;
    }
    // A dispatch thread that is behind gets a moment to free buffers before more records are
    // read (meanwhile they wait in the monitor's queue); then the reply is read all the same.
    size_t free;
    {
      std::lock_guard<std::mutex> hold(core.lock);
      free = core.pool.size();
    }
    if (free < qb::driver::kMaxRecordsPerReply &&
        qb::platform::WaitAny({&core.stopEvent, &core.freed}, kReaderHoldMs) == 0) {
      break;
    }
    uint32_t bytes = 0;
    const uint64_t askedMs = qb::platform::MonotonicMs();
    const int32_t hr = first ? core.port.SendMessage(block.data(), block.size(), core.readBuffer.data(),
                                                     static_cast<uint32_t>(core.readBuffer.size()), bytes)
                             : core.port.WaitMessage(block.data(), block.size(), core.readBuffer.data(),
                                                     static_cast<uint32_t>(core.readBuffer.size()), bytes);
    first = false;
    if (qb::platform::HrFailed(hr)) {
      if (core.stopEvent.IsSet()) break;
      if (hr == qb::platform::kHrInvalidHandle) {
        tbdprintf(kError, "DrvMgr::ReadProc: invalid handle - exiting...\n");
        // Only flagged here and reported by the dispatcher, so that callbacks come from a single
        // thread. No event is set for it: an idle dispatcher finds the flag when its wait of at
        // most 40 ms ends.
        core.readerDied = true;
        break;
      }
      if (hr != qb::platform::kHrNoMoreItems) {
        tbdprintf(kError, "DrvMgr::ReadProc: read failed 0x%08x\n", static_cast<unsigned>(hr));
      }
      // An empty answer after the monitor's own wait is asked again at once.
      if (hr == qb::platform::kHrNoMoreItems && qb::platform::MonotonicMs() - askedMs >= kIdlePollMostMs) continue;
      if (core.stopEvent.Wait(idleMs)) break;
      // While reads fail or come back empty early, the pauses run 5, 10, 20, 40, 40 ms; the next
      // successful read sets them back to 5.
      idleMs = std::min(idleMs * 2, kIdlePollMostMs);
      continue;
    }
    idleMs = kIdlePollMs;
    if (bytes % kSmrRecordSize != 0) tbdprintf(kError, "DrvMgr::ReadProc: nRem < sizeof smr!\n");
    // The dispatch thread is woken once for the whole reply, not for each of its records.
    bool queuedAny = false;
    for (size_t at = 0; at + kSmrRecordSize <= bytes; at += kSmrRecordSize) {
      const uint8_t* in = core.readBuffer.data() + at;
      const uint32_t sequence = LoadLe32(in + smr::kSequenceNumber);
      // Equality is tested first, so a count that wraps from 0xffffffff to 0 goes on without a
      // gap; otherwise an expected 0 means that no record was seen yet and any number is a valid
      // start. With 7 expected and 10 received, a gap is noted and 11 is expected next.
      if (sequence == core.nextSequence) {
        ++core.nextSequence;
      } else if (core.nextSequence == 0) {
        core.nextSequence = sequence + 1;
      } else {
        tbdprintf(kWarn, "DrvMgr::ReadProc missed events: want 0x%08x, got 0x%08x\n", core.nextSequence, sequence);
        gap = true;
        core.nextSequence = sequence + 1;
      }
      // A name or SID longer than its field would be read past it: the record is dropped (a
      // gap before it is marked on the next one).
      if (!IsSoundRecord(in)) {
        tbdprintf(kError, "DrvMgr::ReadProc bad record 0x%08x dropped (names %u, %u, %u bytes, sid %u bytes)\n",
                  sequence, LoadLe32(in + smr::kFileNameLength), LoadLe32(in + smr::kDestNameLength),
                  LoadLe32(in + smr::kProcessNameLength), LoadLe32(in + smr::kSidLength));
        continue;
      }
      uint8_t* record;
      bool missing;
      {
        std::lock_guard<std::mutex> hold(core.lock);
        record = core.GetFreeRecord();
        missing = record == nullptr;
        // Records were lost, either before they reached this thread (gap) or because no buffer is
        // free (missing). The queue is emptied in both cases, which also frees buffers for this
        // record. It then becomes the oldest one queued, so the callback meets its flag before any
        // later event.
        if (gap || missing) {
          tbdprintf(kWarn, "DrvMgr::ReadProc clearing backlog (drv=%d,svc=%d)\n", gap ? 1 : 0, missing ? 1 : 0);
          while (uint8_t* dropped = core.PopReceived()) core.ReturnRecord(dropped);
          if (!record) record = core.GetFreeRecord();
        }
      }
      if (!record) {
        tbdprintf(kError, "DrvMgr::ReadProc no buffer available!\n");
        continue;
      }
      // Between GetFreeRecord and PushReceived the buffer is in neither the pool nor the queue, so
      // the copy and the flag changes need no lock. The copy is needed because the next reply
      // overwrites readBuffer.
      std::memcpy(record, in, kSmrRecordSize);
      uint32_t flags = LoadLe32(record + smr::kFlags);
      if (gap) {
        if (!(flags & qb::driver::kSmrFlagQueueDumped)) {
          tbdprintf(kError, "DrvMgr::ReadProc drv ovfl not set but is out of seq!\n");
        }
        flags |= qb::driver::kSmrFlagQueueDumped;
        // Cleared only once a record carries the mark, so a gap outlasts the records skipped
        // above. The two flags keep the causes apart: kSmrFlagQueueDumped for a break in the
        // numbers, kSmrFlagServiceBacklog for a lack of buffers here.
        gap = false;
      }
      if (missing) flags |= qb::driver::kSmrFlagServiceBacklog;
      StoreLe32(record + smr::kFlags, flags);
      bool wasEmpty;
      {
        std::lock_guard<std::mutex> hold(core.lock);
        wasEmpty = core.PushReceived(record);
      }
      // Only a push into an empty queue calls for a wake-up: while records are queued, the
      // dispatcher goes on popping without a wait.
      queuedAny |= wasEmpty;
    }
    if (queuedAny) core.queued.Set();
  }
  core.readerEnded.Set();
  tbdprintf(kInfo, "DrvMgr::ReadProc: ended\n");
}

// Delivers one record at a time and calls back without the lock, so a slow callback lets the queue
// grow but does not keep the reader from adding to it.
void DrvMgr::DispatchProc(Core& core) {
  tbdprintf(kInfo, "DrvMgr::DispatchProc: starting...\n");
  if (!qb::platform::SetCurrentThreadPriority(kAboveNormalPriority)) {
    tbdprintf(kError, "DrvMgr::Start: set dispatchproc priority failed %d\n", errno);
  }
  for (;;) {
    uint8_t* record = nullptr;
    size_t waiting = 0;
    DrvMgrCB* callback = nullptr;
    std::shared_ptr<const TAVolList> volumes;
    {
      std::lock_guard<std::mutex> hold(core.lock);
      if (core.stop) break;
      waiting = core.received;
      record = core.PopReceived();
      callback = core.callback;
      if (record) volumes = core.volumes;
    }
    if (!record) {
      // Looked at only after a pop found nothing, so a backlog is worked off before the death is
      // reported. The exchange makes it a single report; with no callback set, the flag stays for
      // later.
      if (callback && core.readerDied.exchange(false)) callback->OnDrvEvent(kDrvEventDriverDied);
      qb::platform::WaitAny({&core.stopEvent, &core.queued}, kIdlePollMostMs);
      continue;
    }
    if (!callback) {
      tbdprintf(kError, "DrvMgr::DispatchProc: m_pCB == NULL\n");
    } else {
      const int serviceZone = static_cast<int>(waiting / kServiceZoneRecords);
      const int driverZone = static_cast<int>(LoadLe32(record + smr::kRecordsAllocated) / kDriverZoneRecords);
      // A zone change is traced when the last backlog line is a minute old.
      const bool traceBacklog = (serviceZone != core.serviceZone || driverZone != core.driverZone) &&
                                (!core.backlogTraced || qb::platform::MonotonicMs() - core.backlogTracedMs >= kBacklogTraceIntervalMs);
      if (traceBacklog) {
        core.backlogTraced = true;
        core.backlogTracedMs = qb::platform::MonotonicMs();
      }
      if (serviceZone != core.serviceZone) {
        if (traceBacklog) {
          tbdprintf(kWarn, "DrvMgr::DispatchProc: service backlog %c zone %d\n",
                    serviceZone > core.serviceZone ? '+' : '-', serviceZone);
        }
        // Stored even when nothing was traced, so the next '+' or '-' is relative to the zone last
        // seen and not to the one last printed.
        core.serviceZone = serviceZone;
      }
      if (driverZone != core.driverZone) {
        if (traceBacklog) {
          tbdprintf(kWarn, "DrvMgr::DispatchProc: driver backlog %c zone %d\n",
                    driverZone > core.driverZone ? '+' : '-', driverZone);
        }
        core.driverZone = driverZone;
      }
      SmrNames names;
      names.fileStream = ToDosPath(record, qb::driver::SmrNameField::kFileName, *volumes, core.fileName);
      names.destStream = ToDosPath(record, qb::driver::SmrNameField::kDestName, *volumes, core.destName);
      ToDosPath(record, qb::driver::SmrNameField::kProcessName, *volumes, core.processName);
      names.fileName = core.fileName;
      names.destName = core.destName;
      names.processName = core.processName;
      // Lives only for this call, and its record goes back to the pool right after: a callback has
      // to copy what it wants to keep and must not hold on to the pointer.
      SystemMod mod(record, names, &core.users);
      callback->OnDrvEvent(&mod);
    }
    bool refilled;
    {
      std::lock_guard<std::mutex> hold(core.lock);
      core.ReturnRecord(record);
      // Equality sets the event once as the pool climbs to a full reply's worth, and not again for
      // each buffer returned above that. Buffers come back one at a time here, so this loop does
      // not step over the count.
      refilled = core.pool.size() == qb::driver::kMaxRecordsPerReply;
    }
    if (refilled) core.freed.Set();
  }
  tbdprintf(kInfo, "DrvMgr::DispatchProc: ended\n");
}
