// The driver manager against a fake monitor in this process: the read path (sequence checks,
// the two backlog marks, records with bad lengths), the monitor going away, the attach list,
// and the pieces of the dispatch (names, users, the event view).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "FakeMonitor.h"
#include "MonitorTestSupport.h"
#include "driver/ChangeRecord.h"
#include "platform/ByteOrder.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "platform/UserAccounts.h"
#include "service/CTestOptions.h"
#include "service/DrvMgr.h"
#include "service/QBUserCache.h"
#include "service/SystemMod.h"
#include "service/TAVolList.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using qb::test::Delivered;
using qb::test::FakeMonitor;
using qb::test::MakeRecord;
using qb::test::RecordingCallback;
using qb::test::RecordFields;
using qb::test::TraceCapture;
using qb::test::WaitUntil;

namespace {

constexpr int kWaitMs = 10000;

// The fake monitor has to be open before a driver manager starts, as Start fails without one. Each
// test declares its callback before the driver, because the driver keeps a pointer to it and must
// be destroyed first.
class DriverManager : public ::testing::Test {
 protected:
  void SetUp() override {
    m_volume = qb::platform::UnderRoot("/data");
    // Start asks the monitor for its attached volumes, and a record's name is taken only under a
    // known volume. Without this entry the names built by Fields would come out empty.
    m_monitor.SetAttached({m_volume});
    ASSERT_EQ(m_monitor.Open(), 0);
  }

  // A driver manager started on the fake monitor.
  std::unique_ptr<DrvMgr> Started(RecordingCallback& callback) {
    auto driver = std::make_unique<DrvMgr>(qb::test::FakeMonitorOptions());
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(driver->Start(&callback), 0);
    return driver;
  }

  RecordFields Fields(uint32_t sequence, const std::string& name = "a.txt") {
    RecordFields fields;
    fields.sequence = sequence;
    fields.file = m_volume + "/" + name;
    return fields;
  }

  std::vector<uint32_t> Sequences(RecordingCallback& callback) {
    std::vector<uint32_t> out;
    for (const Delivered& event : callback.Events()) out.push_back(event.sequence);
    return out;
  }

  std::string m_volume;
  FakeMonitor m_monitor;
  TraceCapture m_trace;
};

// Record 40 is held in the callback and 41 waits behind it. When 45 arrives in place of 42, the
// reader drops 41 and marks 45 as following a loss. The callback therefore sees 40 and 45, and
// only the second carries the mark.
TEST_F(DriverManager, TheFirstRecordIsNeverAGapAndAJumpDropsTheWaitingRecordsAndMarksTheNext) {
  RecordingCallback callback;
  auto driver = Started(callback);
  // Holding the dispatch thread inside the callback is what lets records pile up; otherwise each
  // would be delivered as it came and there would be no backlog to drop.
  callback.HoldNext();
  m_monitor.Queue(MakeRecord(Fields(40)));
  ASSERT_TRUE(callback.WaitHeld(kWaitMs));
  m_monitor.Queue(MakeRecord(Fields(41)));
  ASSERT_TRUE(WaitUntil([&] { return m_monitor.Waiting() == 0; }, kWaitMs));
  m_monitor.Queue(MakeRecord(Fields(45)));
  // The release has to wait for this trace. Let go earlier, the dispatch thread could deliver 41
  // before the jump is noticed.
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("clearing backlog"); }, kWaitMs));
  callback.Release();
  ASSERT_TRUE(WaitUntil([&] { return callback.Count() == 2; }, kWaitMs));

  EXPECT_EQ(Sequences(callback), (std::vector<uint32_t>{40, 45}));
  EXPECT_EQ(callback.Events()[0].flags & qb::driver::kSmrFlagQueueDumped, 0u);
  EXPECT_NE(callback.Events()[1].flags & qb::driver::kSmrFlagQueueDumped, 0u);
  EXPECT_EQ(m_trace.Count("missed events"), 1u);
  EXPECT_TRUE(m_trace.Contains("DrvMgr::ReadProc missed events: want 0x0000002a, got 0x0000002d"));
  EXPECT_TRUE(m_trace.Contains("DrvMgr::ReadProc clearing backlog (drv=1,svc=0)"));
  // The monitor had not marked its dump: the service says so and marks it all the same.
  EXPECT_TRUE(m_trace.Contains("drv ovfl not set but is out of seq!"));

  // A jump the monitor marked itself is not an error of its own.
  RecordFields marked = Fields(50);
  // From 45 to 50 is a jump as well, but this record already carries the mark, so the count of
  // complaints below stays at 1.
  marked.flags = qb::driver::kSmrFlagQueueDumped;
  m_monitor.Queue(MakeRecord(marked));
  ASSERT_TRUE(WaitUntil([&] { return callback.Count() == 3; }, kWaitMs));
  EXPECT_EQ(m_trace.Count("drv ovfl not set"), 1u);
}

// With 2000 buffers, record 1 is held and 2 to 2000 take the rest. Record 2001 finds none, so the
// waiting ones are dropped and their buffers come free; 2001 is then queued with the backlog mark,
// and 2002 follows without it.
TEST_F(DriverManager, AFullPoolDropsTheBacklogAndTheRecordThatFoundNoBufferComesFirst) {
  RecordingCallback callback;
  auto driver = Started(callback);
  callback.HoldNext();
  m_monitor.Queue(MakeRecord(Fields(1)));
  ASSERT_TRUE(callback.WaitHeld(kWaitMs));
  // The held record keeps one buffer: 1999 fill the pool, the next finds none.
  const uint32_t last = 1 + DrvMgr::kRecordBuffers + 1;
  for (uint32_t s = 2; s <= last; ++s) m_monitor.Queue(MakeRecord(Fields(s)));
  ASSERT_TRUE(WaitUntil([&] { return m_monitor.Waiting() == 0; }, kWaitMs));
  // The overflow must have happened before the release, since a released record gives its buffer
  // back and the pool might then never run dry.
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("clearing backlog (drv=0,svc=1)"); }, kWaitMs));
  callback.Release();
  ASSERT_TRUE(WaitUntil([&] { return callback.Count() == 3; }, kWaitMs));

  const std::vector<Delivered> events = callback.Events();
  EXPECT_EQ(Sequences(callback), (std::vector<uint32_t>{1, last - 1, last}));
  EXPECT_NE(events[1].flags & qb::driver::kSmrFlagServiceBacklog, 0u);
  EXPECT_EQ(events[2].flags & qb::driver::kSmrFlagServiceBacklog, 0u);
  // Dropping the backlog frees a buffer at once, so the record that met the full pool is kept and
  // not given up.
  EXPECT_FALSE(m_trace.Contains("no buffer available"));
}

// A dropped record still counts in the sequence. Records 2 to 6 are bad and 7 is good; if the bad
// ones were not counted, 7 would look like a jump after 1 and be marked as a loss.
TEST_F(DriverManager, RecordsWhoseLengthsDoNotFitTheirFieldsAreDroppedWithoutAGap) {
  struct BadLength {
    size_t slot;
    uint32_t value;
  };
  // Lengths are in bytes and names are UTF-16, so an odd length can never be right. A name must
  // also leave room in its field for the closing zero.
  const BadLength cases[] = {
      {qb::driver::smr::kFileNameLength, 1552},  // no room for the terminating zero
      {qb::driver::smr::kFileNameLength, 101},   // odd
      {qb::driver::smr::kDestNameLength, 4000},
      {qb::driver::smr::kProcessNameLength, 1551},
      {qb::driver::smr::kSidLength, 73},
  };
  RecordingCallback callback;
  auto driver = Started(callback);
  uint32_t sequence = 1;
  m_monitor.Queue(MakeRecord(Fields(sequence++)));
  for (const BadLength& bad : cases) {
    qb::test::RecordBytes record = MakeRecord(Fields(sequence++));
    // The length is overwritten after the record is built, so everything else in it stays valid
    // and the length alone decides.
    qb::platform::StoreLe32(record.data() + bad.slot, bad.value);
    m_monitor.Queue(record);
  }
  RecordFields longest = Fields(sequence++);
  // Volume, slash and filler come to 387 characters, at two bytes each.
  longest.file = m_volume + "/" + std::string(387 - m_volume.size() - 1, 'n');  // 774 bytes
  m_monitor.Queue(MakeRecord(longest));
  ASSERT_TRUE(WaitUntil([&] { return callback.Count() == 2; }, kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return m_monitor.Waiting() == 0; }, kWaitMs));

  // The counter has moved one past the last record, so sequence - 1 is 7, the number of the long
  // name.
  EXPECT_EQ(Sequences(callback), (std::vector<uint32_t>{1, sequence - 1}));
  EXPECT_EQ(callback.Events()[1].file, longest.file);
  EXPECT_EQ(m_trace.Count("bad record"), std::size(cases));
  EXPECT_FALSE(m_trace.Contains("missed events"));
}

TEST_F(DriverManager, AMonitorThatGoesAwayIsReportedOnceAndStopStillEnds) {
  RecordingCallback callback;
  auto driver = Started(callback);
  m_monitor.Queue(MakeRecord(Fields(1)));
  ASSERT_TRUE(WaitUntil([&] { return callback.Count() == 1; }, kWaitMs));
  m_monitor.Close();
  // The reader finds the closed port by itself and reports it through the callback; no call from
  // the test is needed.
  ASSERT_TRUE(WaitUntil([&] { return callback.Died() == 1; }, kWaitMs));
  EXPECT_TRUE(m_trace.Contains("DrvMgr::ReadProc: invalid handle - exiting..."));
  EXPECT_EQ(driver->Stop(), 0);
  // Stopping after the loss must not report it a second time, or the owner would take it for
  // another monitor gone.
  EXPECT_EQ(callback.Died(), 1);
  EXPECT_TRUE(m_trace.Contains("DrvMgr::Stop: Dispatch stopped normally"));
  EXPECT_TRUE(m_trace.Contains("DrvMgr::Stop: Reader stopped normally"));
}

TEST_F(DriverManager, StoppingWhileRecordsWaitDropsThemPutsTheMonitorIntoBypassAndLeavesThisProcessRunning) {
  RecordingCallback callback;
  auto driver = Started(callback);
  callback.HoldNext();
  m_monitor.Queue(MakeRecord(Fields(1)));
  ASSERT_TRUE(callback.WaitHeld(kWaitMs));
  for (uint32_t s = 2; s <= 5; ++s) m_monitor.Queue(MakeRecord(Fields(s)));
  ASSERT_TRUE(WaitUntil([&] { return m_monitor.Waiting() == 0; }, kWaitMs));
  // The stop is under way (its first line is written once the flag is set) before the held
  // record returns: the four waiting records are never delivered.
  std::thread stopper([&] { driver->Stop(); });
  // Stop runs on a thread of its own so that this one stays free to release the record that holds
  // up the dispatch.
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("DrvMgr::Stop:\r\n"); }, kWaitMs));
  callback.Release();
  stopper.join();
  EXPECT_EQ(callback.Count(), 1u);
  // Destroying the manager closes the connection. The monitor notes that on its own side, hence
  // the wait before the log is read.
  driver.reset();
  ASSERT_TRUE(WaitUntil([&] { return m_monitor.Logged("disconnect"); }, kWaitMs));
  const std::vector<std::string> commands = m_monitor.Commands();
  // Guards the index below: with fewer than two entries the unsigned subtraction would wrap round.
  ASSERT_GE(commands.size(), 2u);
  // The bypass command has to come before the disconnect, since nothing can be sent once the
  // connection is closed.
  EXPECT_EQ(commands[commands.size() - 2], "2/1");
  EXPECT_EQ(commands.back(), "disconnect");
  // The fake is served by this process, which unloading never signals.
  EXPECT_TRUE(m_trace.Contains("DrvMgr::Stop:  done"));
}

TEST_F(DriverManager, CommandsCarryTheirValuesAndTheIgnoreListAtMostTenIds) {
  RecordingCallback callback;
  auto driver = Started(callback);
  const uint32_t twelve[12] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  // Of the twelve ids the first ten, 11 to 20, are sent. The rest are left out and the call still
  // returns 0.
  EXPECT_EQ(driver->SendIgnorePids(twelve, 12), 0);
  // A count of 0 is a real command that sends an empty list, whereas the null pointer with a count
  // of 3 below is refused and leaves nothing in the monitor's log.
  EXPECT_EQ(driver->SendIgnorePids(twelve, 0), 0);
  EXPECT_EQ(driver->SendIgnorePids(nullptr, 3), -1);
  EXPECT_EQ(driver->SendWriteReportInterval(30000), 0);
  // The monitor's debug output follows the switch of the change path's traces.
  const int noTrace = CTestOptions::NoTrace();
  for (int value : {1, 0}) {
    // With the traces switched off the command is 1/0, with them on it is 1/3.
    CTestOptions::Instance().Set(kTestNoTrace, value);
    EXPECT_EQ(driver->ApplyTestOptions(), 0);
  }
  CTestOptions::Instance().Set(kTestNoTrace, noTrace);
  EXPECT_TRUE(driver->GetVersion());
  EXPECT_TRUE(m_trace.Contains("DrvMgr::GetVersion: ret 1.003"));
  const std::vector<std::string> commands = m_monitor.Commands();
  // The first three entries come from Start. The others stand in the order of the calls above,
  // without the refused one.
  const std::vector<std::string> expected = {"connect", "5/1", "list", "6[11,12,13,14,15,16,17,18,19,20]", "6[]",
                                             "7/30000", "1/0", "1/3", "8"};
  EXPECT_EQ(commands, expected);

  // A send on a closed port reports the failure.
  m_monitor.Close();
  // The manager has to have noticed the loss first; then the send fails with the invalid handle
  // code, 0x80070006.
  ASSERT_TRUE(WaitUntil([&] { return callback.Died() == 1; }, kWaitMs));
  EXPECT_EQ(driver->SendWriteReportInterval(30000), -1);
  EXPECT_TRUE(m_trace.Contains("DrvMgr::SendCmdInt: cmd = 7, val = 30000 failed 0x80070006"));
}

// A small sysfs tree and a mount table under the test's root stand in for the machine's disks. The
// manager picks volumes from the table, adds the extra mounts, and sends one attach command for
// each entry in the resulting order.
TEST_F(DriverManager, AttachingTakesFixedDisksOfTheKnownTypesAndTheExtraMounts) {
  // A mount table and the block devices behind it: sda (fixed), sdb (USB), sdc (removable),
  // nvme0n1 (fixed, no partitions).
  const std::string sys = qb::platform::UnderRoot("/sys");
  struct Device {
    const char* number;
    const char* path;
    bool partition;
    const char* removable;
  };
  const Device devices[] = {
      {"8:1", "devices/pci0000:00/ata1/host0/block/sda/sda1", true, "0"},
      {"8:17", "devices/pci0000:00/usb1/1-1/host6/block/sdb/sdb1", true, "0"},
      {"8:33", "devices/pci0000:00/ata3/host2/block/sdc/sdc1", true, "1"},
      {"259:1", "devices/pci0000:00/nvme/nvme0/nvme0n1", false, "0"},
  };
  for (const Device& d : devices) {
    const std::string dir = sys + "/" + d.path;
    ASSERT_TRUE(qb::platform::MakeDirs(dir, 0755));
    // The removable flag belongs to the whole disk. For sda1, marked by its partition file, it is
    // written one folder up in sda; nvme0n1 has no partition and holds the flag itself.
    std::string disk = dir;
    if (d.partition) {
      ASSERT_TRUE(qb::test::WriteTextFile(dir + "/partition", "1\n"));
      disk = dir.substr(0, dir.find_last_of('/'));
    }
    // The USB disk sdb says 0 here, so this flag alone is not what keeps it out.
    ASSERT_TRUE(qb::test::WriteTextFile(disk + "/removable", std::string(d.removable) + "\n"));
    ASSERT_TRUE(qb::platform::MakeDirs(sys + "/dev/block", 0755));
    // The link is relative: two steps up from dev/block lead back to the top of the tree, so it
    // resolves inside the test's root and not in the real /sys.
    ASSERT_EQ(::symlink(("../../" + std::string(d.path)).c_str(), (sys + "/dev/block/" + d.number).c_str()), 0);
  }
  DrvMgrOptions options = qb::test::FakeMonitorOptions();
  options.sysfsRoot = sys;
  // Only / and /fast are taken from this table. /boot/efi lies on the same device as /, so the
  // disk is not what rules it out; the tmpfs and nfs4 mounts have no block device in the tree.
  ASSERT_TRUE(qb::test::WriteTextFile(options.mountInfoPath,
                                      "20 1 8:1 / / rw - ext4 /dev/qbtest-sda1 rw\n"
                                      "21 20 8:17 / /media/stick rw - xfs /dev/qbtest-sdb1 rw\n"
                                      "22 20 8:33 / /media/card rw - ext4 /dev/qbtest-sdc1 rw\n"
                                      "23 20 0:30 / /tmp rw - tmpfs tmpfs rw\n"
                                      "24 20 0:51 / /net rw - nfs4 server:/x rw\n"
                                      "25 20 259:1 / /fast rw - f2fs /dev/qbtest-nvme0n1 rw\n"
                                      "26 20 8:1 / /boot/efi rw - vfat /dev/qbtest-sda1 rw\n"));
  // Entries are split at the semicolons, blanks around them are cut off and the empty one is
  // skipped. /fast/ is in the mount table too.
  options.extraMounts = " /mnt/loop1 ;;/mnt/loop2;/fast/";
  m_monitor.SetAttached({"/fast/"});
  RecordingCallback callback;
  DrvMgr driver(options);
  ASSERT_EQ(driver.Start(&callback), 0);
  // Clears the log first, so that each call returns only its own attach commands, in the order
  // they were sent.
  auto attached = [&](const std::vector<std::string>& first) {
    m_monitor.ClearLog();
    EXPECT_EQ(driver.AttachVolumes(first), 0);
    std::vector<std::string> paths;
    for (const std::string& entry : m_monitor.Log()) {
      if (entry.rfind("attach ", 0) == 0) paths.push_back(entry.substr(7));
    }
    return paths;
  };
  // /fast/ comes twice, once from the table and once from the extra mounts, as duplicates are not
  // removed. The monitor already has it, so both tries trace "already attached", and the call
  // still returns 0.
  EXPECT_EQ(attached({}), (std::vector<std::string>{"/", "/fast/", "/mnt/loop1", "/mnt/loop2", "/fast/"}));
  EXPECT_EQ(m_trace.Count("      already attached"), 2u);
  EXPECT_TRUE(m_trace.Contains("   attaching to vol /mnt/loop2"));
  EXPECT_TRUE(m_trace.Contains("TAVolList::Init: vol '/mnt/loop1' is drive '/mnt/loop1'"));
  // The mounts that hold the backup folders go first.
  EXPECT_EQ(attached({"/mnt/loop2/docs/", "/home/u/"}),
            (std::vector<std::string>{"/mnt/loop2", "/", "/fast/", "/mnt/loop1", "/fast/"}));
}

TEST_F(DriverManager, WithoutAMonitorTheStartFailsAtTheLoadAndStoppingTwiceIsHarmless) {
  m_monitor.Close();
  RecordingCallback callback;
  DrvMgr driver(qb::test::FakeMonitorOptions());
  // The code 3 stands for the load step, which finds no monitor to connect to. Stop must then cope
  // with a manager that has no threads running.
  EXPECT_EQ(driver.Start(&callback), 3);
  EXPECT_TRUE(m_trace.Contains("DrvMgr::Start: Load failed 0x80070002"));
  EXPECT_EQ(driver.Stop(), 0);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST(DriverNames, ANameIsTakenOnlyUnderAVolumeAndKeepsEveryCharacter) {
  TAVolList volumes;
  const std::vector<qb::platform::MountInfo> mounts = qb::platform::ParseMountInfo(
      "30 1 8:1 / /mnt/a rw - ext4 /dev/sda1 rw\n"
      "31 1 8:1 /sub /srv/bind rw - ext4 /dev/sda1 rw\n"
      "32 1 8:2 / /mnt/b rw - ext4 /dev/sda2 rw\n");
  // The closing slash of /mnt/a/ is dropped in the list. /srv/bind comes along because it shows
  // the same device, 8:1; /mnt/b is on 8:2 and stays out.
  volumes.Init({"/mnt/a/", "/var/images/loop"}, mounts);
  std::vector<std::string> names;
  for (const TAVolInfo& entry : volumes.Entries()) names.push_back(entry.volume);
  // A mount point brings the other mounts of its file system; a plain folder stays alone.
  EXPECT_EQ(names, (std::vector<std::string>{"/mnt/a", "/srv/bind", "/var/images/loop"}));

  struct Case {
    std::string name;
    std::string expected;
  };
  // A volume matches only at a folder boundary: /mnt/a1 begins with the same characters as /mnt/a
  // but is another folder. The volume's own path counts as under it.
  const Case cases[] = {
      {"/mnt/a/x.txt", "/mnt/a/x.txt"},
      {"/mnt/a", "/mnt/a"},
      {"/mnt/a1/x.txt", ""},
      {"/mnt/b/x.txt", ""},
      {"/srv/bind/y", "/srv/bind/y"},
      {"/mnt/a/dir/file.txt:Zone.Identifier", "/mnt/a/dir/file.txt:Zone.Identifier"},
      {"/mnt/a/$Mft", "/mnt/a/$Mft"},
      {"/mnt/a/caf\xc3\xa9 \xe2\x82\xac.doc", "/mnt/a/caf\xc3\xa9 \xe2\x82\xac.doc"},
      {"relative/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qb::test::RecordBytes record = MakeRecord({qb::driver::kSmrModified, 1, c.name});
    // A leftover value shows that a refused name clears the output and does not leave the previous
    // one standing.
    std::string out = "old";
    // The returned text is empty for taken and refused names alike, so a caller learns of a
    // refusal only from the empty output.
    EXPECT_TRUE(DrvMgr::ToDosPath(record.data(), qb::driver::SmrNameField::kFileName, volumes, out).empty());
    EXPECT_EQ(out, c.expected);
  }

  // A name ends at its first zero character; one that is not UTF-16 is not taken.
  qb::test::RecordBytes record = MakeRecord({qb::driver::kSmrModified, 1, "/mnt/a/x.txt"});
  // Two bytes per character, so this overwrites character 8, the dot. The length field still
  // covers the whole name, but the name ends after the x.
  qb::platform::StoreLe16(record.data() + qb::driver::smr::kFileName + 2 * 8, 0);
  std::string out;
  DrvMgr::ToDosPath(record.data(), qb::driver::SmrNameField::kFileName, volumes, out);
  EXPECT_EQ(out, "/mnt/a/x");
  // A fresh record is needed: the zero at character 8 would end the old name before the bad
  // character at 9 is reached.
  record = MakeRecord({qb::driver::kSmrModified, 1, "/mnt/a/x.txt"});
  // 0xD800 is the first half of a surrogate pair and the x after it is no second half, so the
  // whole name is refused and not just the one character.
  qb::platform::StoreLe16(record.data() + qb::driver::smr::kFileName + 2 * 9, 0xD800);
  DrvMgr::ToDosPath(record.data(), qb::driver::SmrNameField::kFileName, volumes, out);
  EXPECT_EQ(out, "");
}

TEST(DriverUsers, AUsersSidGivesHostAndAccountOnceLookedUpAndOddSidsGiveTheFixedTexts) {
  TraceCapture trace;
  QBUserCache users;
  const uint32_t uid = ::getuid();
  const std::string account = qb::platform::AccountNameOfUid(uid);
  if (account.empty()) GTEST_SKIP() << "this process's uid has no account name";
  const auto sid = qb::driver::MakeUnixUserSid(uid);
  const std::string expected = qb::platform::HostName() + "\\" + account;
  EXPECT_EQ(std::string(users.FindUser(sid.data(), sid.size())), expected);
  // The second lookup is answered from the cache: one entry and one "added" line for two calls.
  EXPECT_EQ(std::string(users.FindUser(sid.data(), sid.size())), expected);
  EXPECT_EQ(users.Size(), 1u);
  EXPECT_EQ(trace.Count("QBUserCache::FindUser: added entry 1 for"), 1u);

  const auto nobody = qb::driver::MakeUnixUserSid(3999999999u);
  // Neither this uid nor the Windows SID below gets an entry; the size checked at the end is still
  // 1.
  EXPECT_STREQ(users.FindUser(nobody.data(), nobody.size()), "Unknown");
  const uint8_t windowsSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  EXPECT_STREQ(users.FindUser(windowsSid, sizeof windowsSid), "Unknown");
  uint8_t big[80] = {};
  // The buffer is larger than the 73 bytes passed, so the length alone leads to the fixed text.
  EXPECT_STREQ(users.FindUser(big, 73), "UNSET");
  // An empty SID gives a null pointer and no text, so a caller has to test the result before using
  // it.
  EXPECT_EQ(users.FindUser(sid.data(), 0), nullptr);
  EXPECT_EQ(users.Size(), 1u);
}

TEST(DriverEvents, TheEventViewRenumbersTranslatesAndTracesInTheFormatOfItsType) {
  TraceCapture trace;
  struct Case {
    uint32_t recordType;
    uint32_t flags;
    std::string expected;
  };
  // For writes, the flag picks the word in brackets; the 7 and 100 after it are the offset and
  // length stored below. Type 12 is unknown and gets only the row of stars.
  const Case cases[] = {
      {2, 0x10, "Write(lazy,7,100): (100001,1689526400000) '/v/a.txt:' (user 'nullcache', pid 4242, '')"},
      {2, 0x20, "Write(mmio,7,100)"},
      {2, 0x40, "Write(owrt,7,100)"},
      {2, 0, "Write(norm,7,100)"},
      {3, 0, "Rename: (100001,1689526400000) '/v/a.txt:' to '/v/b.txt:' (user 'nullcache', pid 4242, '')"},
      {1, 0, "Create: (100001,1689526400000) '/v/a.txt:' (user 'nullcache', pid 4242, '')"},
      {5, 0, "SetInfo: (100001,1689526400000) New=0068 Extra=0000 (1) '/v/a.txt:'"},
      {12, 0, " ********* "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    qb::test::RecordBytes record = MakeRecord({c.recordType, 1, "/v/a.txt", "/v/b.txt"});
    using qb::platform::StoreLe32;
    using qb::platform::StoreLe64;
    namespace smr = qb::driver::smr;
    // 2023-07-16 17:33:20 UTC in 100 ns units since 1601.
    StoreLe64(record.data() + smr::kEventTime, (1689526400000LL + 11644473600000LL) * 10000);
    // The extra high bits are there to be cleared: GetFlags must return the case's own flags
    // alone.
    StoreLe32(record.data() + smr::kFlags, c.flags | 0x07000000);
    // Archive becomes 0x01 and hidden 0x08 in the view's own numbering. The folder bit has no
    // place in that value and shows only through IsDirectory.
    StoreLe32(record.data() + smr::kFileAttributes, 0x20 | 0x2 | 0x10);  // archive, hidden, folder
    StoreLe32(record.data() + smr::kNewAttributes, 0x20 | 0x1 | 0x800);  // archive, read-only, compressed
    StoreLe32(record.data() + smr::kSetInfoClass, 4);
    StoreLe32(record.data() + smr::kWriteLength, 100);
    StoreLe64(record.data() + smr::kWriteOffset, 7);
    SmrNames names;
    names.fileName = "/v/a.txt";
    names.destName = "/v/b.txt";
    SystemMod mod(record.data(), names, nullptr);
    // Types 1 to 9 are moved up by one, so a write, 2 in the record, is 3 in the view. Anything
    // above becomes kSmrNull.
    EXPECT_EQ(mod.GetType(), c.recordType <= 9 ? static_cast<int>(c.recordType) + 1 : kSmrNull);
    EXPECT_EQ(mod.GetAttributes(), 0x01 | 0x08);
    EXPECT_EQ(mod.GetNewAttributes(), 0x01 | 0x40 | 0x20);  // 0x61
    EXPECT_EQ(mod.GetFlags(), c.flags);  // the bits outside the kept ones are cleared
    EXPECT_EQ(mod.IsDirectory(), 1);
    // The record's time comes back to Unix milliseconds: divided by 10000, less the 11644473600000
    // ms between 1601 and 1970.
    EXPECT_EQ(mod.GetEventTimeMs(), 1689526400000LL);
    mod.Trace();
    // One capture serves all cases, so the expected texts must differ, or a line from an earlier
    // case could satisfy a later one.
    EXPECT_TRUE(trace.Contains(c.expected));
  }
}

}  // namespace
