// File-system events as fanotify reports them, through the filter manager and the monitor's
// callbacks, to the records the service receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MonitorHarness.h"
#include "platform/Clock.h"

using namespace qb::platform;
using qb::test::MonitorHarness;
using qb::test::Obj;
using qb::test::Record;

namespace {

// Object numbers for the simulated file system; Obj turns them into what events carry. Events
// refer to a folder by its object, so a path exists only where a test registers one or the monitor
// learns it from an event. kUnknownFolder is given neither.
constexpr uint64_t kVol = 1;      // the folder "/vol"
constexpr uint64_t kFileA = 10;   // "/vol/a", existing
constexpr uint64_t kNewFile = 11;
constexpr uint64_t kFolder = 20;
constexpr uint64_t kUnknownFolder = 99;
constexpr uint32_t kUser = 1000;

// Requesters: the numbers the scenarios use lifted above any real pid (so that none is this
// process, whose own events are never reported), and this process itself.
constexpr int32_t kOwnProcess = 0;
// Scenario 500 becomes pid 5000500, while kOwnProcess becomes the pid of the test itself. Check
// maps the expected pids through this function too, so the tables can use the short numbers on
// both sides.
int32_t Pid(int32_t n) { return n == kOwnProcess ? static_cast<int32_t>(getpid()) : 5000000 + n; }

// An event about a name in a folder, asked for by kUser. Tests that need a requester without a
// user clear requesterUid afterwards.
FilterEvent Ev(uint32_t mask, int32_t pid, uint64_t object, uint64_t dir, const std::string& name) {
  FilterEvent e;
  e.mask = mask;
  e.pid = Pid(pid);
  e.requesterUid = kUser;
  e.object = Obj(object);
  e.dir = Obj(dir);
  e.name = name;
  return e;
}

// A link count change: reported with the object alone.
FilterEvent LinkCount(int32_t pid, uint64_t object, uint32_t more = 0) {
  FilterEvent e;
  // The extra bits let the same event stand for the last link going away, with kFilterDeleteSelf,
  // as well as for a mere change of the count.
  e.mask = kFilterAttrib | more;
  e.pid = Pid(pid);
  e.requesterUid = kUser;
  e.object = Obj(object);
  return e;
}

// A rename is one event with both the old and the new place. For a folder the extra bit matters,
// because names built below it later must follow the move.
FilterEvent Rename(int32_t pid, uint64_t object, uint64_t dir, const std::string& name, uint64_t newDir,
                   const std::string& newName, bool folder = false) {
  FilterEvent e = Ev(kFilterRename | (folder ? kFilterOnDir : 0), pid, object, dir, name);
  e.newDir = Obj(newDir);
  e.newName = newName;
  return e;
}

// Made 0.9 s and last written 1 s after the Unix epoch, so by default a file is far too old to
// count as just created. That is why a creation followed by a write gives two records unless a
// scenario uses BornNow.
FilterObjectInfo File(uint32_t uid = kUser, uint32_t nlink = 1, int64_t modifyNs = 1000000000) {
  FilterObjectInfo info;
  info.mode = S_IFREG | 0644;
  info.uid = uid;
  info.nlink = nlink;
  info.modifyNs = modifyNs;
  info.birthNs = 900000000;
  return info;
}

// A file born at the harness's now, as a new one is.
FilterObjectInfo BornNow(MonitorHarness& h) {
  FilterObjectInfo born = File();
  // Now() counts in units of 100 ns from another epoch; taking off the value of the Unix epoch and
  // multiplying by 100 gives Unix nanoseconds. One second after the epoch is 10000000 units and so
  // 1000000000 ns.
  born.birthNs = (h.Now() - SystemTimeFromUnixNs(0)) * 100;
  return born;
}

// The file "/vol/a" written and closed in an earlier batch, its records taken: the monitor
// knows its time.
void SeenBefore(MonitorHarness& h) {
  // Needs the normal mode and the entries for "/vol" and the file, so it is called from a
  // scenario's setup, which runs after them. The drain keeps this first write's record out of the
  // list that Check compares.
  ASSERT_TRUE(h.Deliver({Ev(kFilterModify | kFilterCloseWrite, 540, kFileA, kVol, "a")}));
  h.Drain();
}

// Type, name, dest, pid and sid are compared in each record; the other fields only when a scenario
// gives a value, so {} in the tables means "not looked at". An sid left out is not ignored: it
// stands for that of kUser.
struct Expected {
  uint32_t type;
  std::string name;
  int32_t pid;
  std::string dest = "";
  std::optional<uint32_t> writeLength = std::nullopt;
  std::optional<int64_t> writeOffset = std::nullopt;
  std::optional<uint32_t> flags = std::nullopt;
  std::optional<uint32_t> attributes = std::nullopt;
  std::optional<std::string> sid = std::nullopt;
};

// The optional setup runs after the common objects are registered and the mode is normal, and
// before the events are delivered, so it can replace any of that for its own scenario.
struct Scenario {
  const char* title;
  std::vector<FilterEvent> events;
  std::vector<Expected> records;
  std::function<void(MonitorHarness&)> setup = nullptr;
};

void Check(const Scenario& s, const std::vector<Record>& got) {
  // Stops here when the counts differ, which keeps the index below valid for both lists. It leaves
  // only this function, so the scenarios after it still run.
  ASSERT_EQ(got.size(), s.records.size()) << s.title;
  for (size_t i = 0; i < got.size(); ++i) {
    const Expected& want = s.records[i];
    const Record& r = got[i];
    SCOPED_TRACE(std::string(s.title) + ", record " + std::to_string(i));
    EXPECT_EQ(r.type, want.type);
    EXPECT_EQ(r.name, want.name);
    EXPECT_EQ(r.dest, want.dest);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(Pid(want.pid)));
    if (want.writeLength) {
      EXPECT_EQ(r.writeLength, *want.writeLength);
    }
    if (want.writeOffset) {
      EXPECT_EQ(r.writeOffset, *want.writeOffset);
    }
    if (want.flags) {
      EXPECT_EQ(r.flags, *want.flags);
    }
    if (want.attributes) {
      EXPECT_EQ(r.attributes, *want.attributes);
    }
    // An expected empty string is a value of its own and means a record without a user; it does
    // not fall back to kUser.
    EXPECT_EQ(r.sid, want.sid.value_or(qb::test::SidOf(kUser)));
  }
}

TEST(MonitorScenarios, EventsBecomeTheRecordsTheServiceExpects) {
  // A modification time one minute ahead of the wall clock. A close with no write event before it
  // then finds the file changed and makes a record, while the same close on a file with the
  // default time makes none.
  const int64_t later = WallNanoseconds() + 60 * int64_t{1000000000};
  // Lost events are reported by the mask alone, with no object, name or requester; the loss shows
  // as a flag on the next record.
  FilterEvent overflow;
  overflow.mask = kFilterOverflow;
  // The requester ended before its user could be read. For a creation the owner of the new file
  // stands in, which the scenario makes visible by giving the file another owner, 65534.
  FilterEvent gone = Ev(kFilterCreate, 530, kNewFile, kVol, "g");
  gone.requesterUid.reset();
  gone.requesterGone = true;
  // The same loss for a write: the file's owner says nothing about who wrote it, so the record
  // must have an empty sid even though the file belongs to kUser.
  FilterEvent goneWriter = Ev(kFilterModify | kFilterCloseWrite, 531, kFileA, kVol, "a");
  goneWriter.requesterUid.reset();
  goneWriter.requesterGone = true;

  // Expected records read as type, name, pid, dest, write length, write offset, flags, attributes,
  // sid. Type 1 is a creation, 2 a write, 3 a rename, 4 a deletion and 5 a changed time. A write
  // is told at the close of the open that wrote, so its record can come after those of other
  // processes, and under the name the file had when the write was seen, as in the chmod and rename
  // scenario.
  const std::vector<Scenario> scenarios = {
      {"create", {Ev(kFilterCreate, 500, kNewFile, kVol, "n")}, {{1, "/vol/n", 500, "", {}, {}, 0u, 0x20u}}},
      {"create a folder",
       {Ev(kFilterCreate | kFilterOnDir, 500, kFolder, kVol, "d")},
       {{1, "/vol/d", 500, "", {}, {}, {}, 0x10u}}},
      {"mv a b", {Rename(501, kFileA, kVol, "a", kVol, "b")}, {{3, "/vol/a", 501, "/vol/b"}}},
      {"echo x > existing",
       {Ev(kFilterModify, 502, kFileA, kVol, "a"), Ev(kFilterModify | kFilterCloseWrite, 502, kFileA, kVol, "a")},
       {{2, "/vol/a", 502, "", 0xFFFFFFFEu, int64_t{-2}, 0u}}},
      {"rm",
       {LinkCount(503, kFileA, kFilterDeleteSelf), Ev(kFilterDelete, 503, kFileA, kVol, "a")},
       {{4, "/vol/a", 503}},
       [](MonitorHarness& h) { h.System().RemoveObject(Obj(kFileA)); }},
      {"create, write, close, then rm by another process",
       {Ev(kFilterCreate, 504, kNewFile, kVol, "n"), Ev(kFilterModify | kFilterCloseWrite, 504, kNewFile, kVol, "n"),
        LinkCount(505, kNewFile, kFilterDeleteSelf), Ev(kFilterDelete, 505, kNewFile, kVol, "n")},
       {{1, "/vol/n", 504}, {2, "/vol/n", 504, "", 0xFFFFFFFEu, int64_t{-2}}, {4, "/vol/n", 505, "", {}, {}, {}, 0x20u}}},
      {"create, write and close merged into one event",
       {Ev(kFilterCreate | kFilterModify | kFilterCloseWrite, 506, kNewFile, kVol, "m")},
       {{1, "/vol/m", 506}, {2, "/vol/m", 506, "", 0xFFFFFFFEu, int64_t{-2}}}},
      {"written and closed by its creator a moment after it was made: the creation says it all",
       {Ev(kFilterCreate, 532, kNewFile, kVol, "s"), Ev(kFilterModify | kFilterCloseWrite, 532, kNewFile, kVol, "s")},
       {{1, "/vol/s", 532}},
       [](MonitorHarness& h) {
         FilterObjectInfo born = BornNow(h);
         // Born a second before the harness's now, not at the same instant: the write by the
         // creator must still be covered by the creation, where the default birth time would give
         // a second record.
         born.birthNs = *born.birthNs - 1000000000;  // a second before now
         h.System().SetObject(Obj(kNewFile), born);
       }},
      {"touch: create, attribute change and close merged",
       {Ev(kFilterAttrib | kFilterCloseWrite | kFilterCreate, 507, kNewFile, kVol, "t")},
       {{1, "/vol/t", 507}},
       [](MonitorHarness& h) { h.System().SetObject(Obj(kNewFile), BornNow(h)); }},
      {"touch -d of a file seen before: its time set by path, either way",
       {Ev(kFilterAttrib, 541, kFileA, kVol, "a")},
       {{5, "/vol/a", 541, "", {}, {}, 0x04u}},
       [](MonitorHarness& h) {
         // The order matters: the monitor first learns the time of 1 s, and only then is it moved
         // back to 0.5 s. An earlier time has to count as a change just as a later one does.
         SeenBefore(h);
         h.System().SetObject(Obj(kFileA), File(kUser, 1, 500000000));
       }},
      {"chmod of a file seen before: its time as it was, no record",
       {Ev(kFilterAttrib, 542, kFileA, kVol, "a")},
       {},
       [](MonitorHarness& h) { SeenBefore(h); }},
      {"a time set through an open that created the file a moment ago: the creation says it all",
       {Ev(kFilterCreate, 543, kNewFile, kVol, "c"), Ev(kFilterAttrib, 543, kNewFile, kVol, "c")},
       {{1, "/vol/c", 543}},
       [](MonitorHarness& h) { h.System().SetObject(Obj(kNewFile), BornNow(h)); }},
      {"a hard link by a process without an open: the new name comes as a creation",
       {LinkCount(508, kFileA), Ev(kFilterCreate, 508, kFileA, kVol, "hl")},
       {{1, "/vol/hl", 508}},
       [](MonitorHarness& h) { h.System().SetObject(Obj(kFileA), File(kUser, 2)); }},
      {"a hard link by a process that writes the file: the new name comes as a creation, and the write's record "
       "carries it as the latest link",
       {Ev(kFilterModify, 514, kFileA, kVol, "a"), LinkCount(514, kFileA), Ev(kFilterCreate, 514, kFileA, kVol, "hl"),
        Ev(kFilterCloseWrite, 514, kFileA, kVol, "a")},
       {{1, "/vol/hl", 514}, {2, "/vol/a", 514, "/vol/hl", 0xFFFFFFFEu, int64_t{-2}}},
       [](MonitorHarness& h) { h.System().SetObject(Obj(kFileA), File(kUser, 2)); }},
      {"first link of an anonymous file is its creation",
       {LinkCount(508, kNewFile), Ev(kFilterCreate, 508, kNewFile, kVol, "tmp")},
       {{1, "/vol/tmp", 508}}},
      {"a second write within the report interval adds nothing",
       {Ev(kFilterModify, 509, kFileA, kVol, "a"), Ev(kFilterModify, 509, kFileA, kVol, "a"),
        Ev(kFilterCloseWrite, 509, kFileA, kVol, "a")},
       {{2, "/vol/a", 509, "", 0xFFFFFFFEu, int64_t{-2}}},
       [](MonitorHarness& h) { h.Command(qb::driver::kCmdSetWriteReportInterval, 30000); }},
      {"unlinked while the creating open is still open: no delete record",
       {Ev(kFilterCreate, 510, kNewFile, kVol, "c"), LinkCount(510, kNewFile), Ev(kFilterDelete, 510, kNewFile, kVol, "c"),
        Ev(kFilterCloseWrite, 510, kNewFile, kVol, "c"), LinkCount(510, kNewFile, kFilterDeleteSelf)},
       {{1, "/vol/c", 510}}},
      {"a chmod and a rename by others while a writer has the file open leave its record; the chmod, of a file "
       "first seen with it, may have set its time",
       {Ev(kFilterModify, 521, kFileA, kVol, "a"), Ev(kFilterAttrib, 522, kFileA, kVol, "a"),
        Rename(523, kFileA, kVol, "a", kVol, "b"), Ev(kFilterCloseWrite, 521, kFileA, kVol, "b")},
       {{5, "/vol/a", 522, "", {}, {}, 0x04u},
        {3, "/vol/a", 523, "/vol/b"},
        {2, "/vol/a", 521, "", 0xFFFFFFFEu, int64_t{-2}}}},
      {"deleted by an open that wrote it",
       {Ev(kFilterModify, 511, kFileA, kVol, "a"), LinkCount(511, kFileA), Ev(kFilterDelete, 511, kFileA, kVol, "a")},
       {{4, "/vol/a", 511}}},
      {"ignored process",
       {Ev(kFilterCreate | kFilterModify | kFilterCloseWrite, 512, kNewFile, kVol, "i"),
        Ev(kFilterCreate, 513, kFolder, kVol, "j")},
       {{1, "/vol/j", 513}},
       [](MonitorHarness& h) {
         // The zero ends the list, so 512 is ignored and 513, standing after it, is still
         // reported.
         const uint32_t pids[] = {static_cast<uint32_t>(Pid(512)), 0, static_cast<uint32_t>(Pid(513))};
         h.Command(qb::driver::MakeIgnoreListCommand(pids, 3));
         h.Command(qb::driver::kCmdSetWriteReportInterval, 0);
       }},
      {"the monitor's own writes", {Ev(kFilterCreate, kOwnProcess, kNewFile, kVol, "own")}, {}},
      {"a folder that cannot be named", {Ev(kFilterCreate, 514, kNewFile, kUnknownFolder, "x")}, {}},
      {"written through a mapping: the close claims nothing, the stream write after it does",
       {Ev(kFilterCloseWrite, 515, kFileA, kVol, "a")},
       {{2, "/vol/a", 515, "", 0xFFFFFFFFu, int64_t{-1}, 0x10u}},
       [later](MonitorHarness& h) { h.System().SetObject(Obj(kFileA), File(kUser, 1, later)); }},
      {"a write open closed with the file unchanged", {Ev(kFilterCloseWrite, 516, kFileA, kVol, "a")}, {}},
      {"events lost before a record", {overflow, Ev(kFilterCreate, 517, kNewFile, kVol, "o")},
       {{1, "/vol/o", 517, "", {}, {}, 0x20000000u}}},
      {"a creator that has ended is the new file's owner",
       {gone},
       {{1, "/vol/g", 530, "", {}, {}, {}, {}, qb::test::SidOf(65534)}},
       [](MonitorHarness& h) { h.System().SetObject(Obj(kNewFile), File(65534)); }},
      {"another ended requester has no user",
       {goneWriter},
       {{2, "/vol/a", 531, "", {}, {}, {}, {}, std::string()}}},
      {"a renamed folder names what is made in it afterwards",
       {Ev(kFilterCreate | kFilterOnDir, 518, kFolder, kVol, "d"), Rename(518, kFolder, kVol, "d", kVol, "e", true),
        Ev(kFilterCreate, 518, kNewFile, kFolder, "f")},
       {{1, "/vol/d", 518}, {3, "/vol/d", 518, "/vol/e"}, {1, "/vol/e/f", 518}}},
      {"a name over 774 bytes is dropped, never cut, and the next record says so",
       {Ev(kFilterCreate, 519, kNewFile, kVol, std::string(400, 'x')), Ev(kFilterCreate | kFilterOnDir, 519, kFolder, kVol, "z")},
       {{1, "/vol/z", 519, "", {}, {}, 0x08000000u}}},
      {"a name that is not UTF-8 is carried byte for byte",
       {Ev(kFilterCreate, 532, kNewFile, kVol, "caf\xE9")}, {{1, "/vol/caf\xE9", 532}}},
      {"bypass", {Ev(kFilterCreate, 520, kNewFile, kVol, "b")}, {},
       [](MonitorHarness& h) { h.Command(qb::driver::kCmdSetOpModeBypass, 1); }},
  };

  // A new monitor for each scenario, so that open files, learned names, marks for lost records and
  // sequence numbers do not carry over from one to the next.
  for (const Scenario& s : scenarios) {
    MonitorHarness h;
    ASSERT_TRUE(h.Started()) << s.title;
    h.System().SetFolder(Obj(kVol), "/vol");
    h.System().SetObject(Obj(kFileA), File());
    h.System().SetObject(Obj(kNewFile), File());
    FilterObjectInfo folder = File();
    folder.mode = S_IFDIR | 0755;
    // The folder gets an object but no path. Its name has to come from the events, as when it is
    // created as "d", renamed to "e" and a file made in it is then reported as "/vol/e/f".
    h.System().SetObject(Obj(kFolder), folder);
    // Without this the monitor stays in bypass and reports nothing. It comes before the setup
    // because the bypass scenario switches the mode back there.
    ASSERT_EQ(h.Command(qb::driver::kCmdSetOpModeNormal, 1), kStatusSuccess);
    if (s.setup) s.setup(h);
    ASSERT_TRUE(h.Deliver(s.events)) << s.title;
    // Drain takes what the monitor has queued once the events are delivered; an empty expected
    // list therefore really checks that no record was made.
    Check(s, h.Drain());
  }
}

// With the service's folders given, what happens elsewhere (or in a folder left out of them)
// makes no record, unless it moves something in or out, or writes a file that has other
// names.
TEST(MonitorScenarios, OnlyChangesInTheScopeBecomeRecords) {
  constexpr uint64_t kIn = 30;      // "/vol/in", in the scope
  constexpr uint64_t kOut = 31;     // "/vol/out"
  constexpr uint64_t kCache = 32;   // "/vol/in/cache", left out of it
  constexpr uint64_t kKept = 33;    // "/vol/in/cache/kept", taken in again
  // A second new file, so that what is made after a folder's move is not mistaken for the file
  // made in it before.
  constexpr uint64_t kMadeLater = 12;
  // A rename with either end in the scope is reported with both names, even the one outside. A
  // rename wholly outside gives no record but must still be followed: the folder goes from
  // /vol/out/d to /vol/out/e and then to /vol/in/e, and the file made last is named below that. A
  // write outside counts when the link count is 2, because the other name may lie in the scope.
  const std::vector<Scenario> scenarios = {
      {"made and written outside", {Ev(kFilterCreate | kFilterModify | kFilterCloseWrite, 700, kNewFile, kOut, "n")}, {}},
      {"moved in from outside",
       {Ev(kFilterCreate | kFilterModify | kFilterCloseWrite, 701, kNewFile, kOut, "n"),
        Rename(701, kNewFile, kOut, "n", kIn, "n")},
       {{3, "/vol/out/n", 701, "/vol/in/n"}}},
      {"moved out", {Rename(702, kFileA, kIn, "a", kOut, "a")}, {{3, "/vol/in/a", 702, "/vol/out/a"}}},
      {"a folder renamed outside and then moved in names what is made in it",
       {Ev(kFilterCreate, 703, kNewFile, kFolder, "x"), Rename(703, kFolder, kOut, "d", kOut, "e", true),
        Rename(703, kFolder, kOut, "e", kIn, "e", true), Ev(kFilterCreate, 703, kMadeLater, kFolder, "y")},
       {{3, "/vol/out/e", 703, "/vol/in/e"}, {1, "/vol/in/e/y", 703}},
       [](MonitorHarness& h) { h.System().SetFolder(Obj(kFolder), "/vol/out/d"); }},
      {"a file with another name written outside",
       {Ev(kFilterModify | kFilterCloseWrite, 704, kFileA, kOut, "l")},
       {{2, "/vol/out/l", 704, "", 0xFFFFFFFEu, int64_t{-2}}},
       [](MonitorHarness& h) { h.System().SetObject(Obj(kFileA), File(kUser, 2)); }},
      {"a file with one name written outside", {Ev(kFilterModify | kFilterCloseWrite, 705, kFileA, kOut, "a")}, {}},
      {"made in a folder left out", {Ev(kFilterCreate | kFilterModify | kFilterCloseWrite, 706, kNewFile, kCache, "n")}, {}},
      {"made in a folder taken in inside one left out",
       {Ev(kFilterCreate | kFilterModify | kFilterCloseWrite, 707, kNewFile, kKept, "n")},
       {{1, "/vol/in/cache/kept/n", 707}, {2, "/vol/in/cache/kept/n", 707, "", 0xFFFFFFFEu, int64_t{-2}}}},
      {"moved from a folder left out into the scope", {Rename(708, kFileA, kCache, "a", kIn, "a")},
       {{3, "/vol/in/cache/a", 708, "/vol/in/a"}}},
  };
  for (const Scenario& s : scenarios) {
    MonitorHarness h;
    ASSERT_TRUE(h.Started()) << s.title;
    h.System().SetFolder(Obj(kVol), "/vol");
    h.System().SetFolder(Obj(kIn), "/vol/in");
    h.System().SetFolder(Obj(kOut), "/vol/out");
    h.System().SetFolder(Obj(kCache), "/vol/in/cache");
    h.System().SetFolder(Obj(kKept), "/vol/in/cache/kept");
    for (uint64_t object : {kFileA, kNewFile, kMadeLater}) h.System().SetObject(Obj(object), File());
    FilterObjectInfo folder = File();
    folder.mode = S_IFDIR | 0755;
    h.System().SetObject(Obj(kFolder), folder);
    // An entry with "!" takes a folder out again. A file in kept lies under all three entries and
    // is in the scope, while one directly in cache is not, so the innermost folder given decides.
    h.Monitor().Manager().SetScope({"/vol/in/", "!/vol/in/cache/", "/vol/in/cache/kept/"});
    ASSERT_EQ(h.Command(qb::driver::kCmdSetOpModeNormal, 1), kStatusSuccess);
    // Runs after the scope is set, so that link counts or folder paths given here are in place
    // before the first event is judged.
    if (s.setup) s.setup(h);
    ASSERT_TRUE(h.Deliver(s.events)) << s.title;
    Check(s, h.Drain());
  }
}

TEST(MonitorScenarios, RecordsOfOneOpenShareItsIdAndSequenceNumbersRunOn) {
  MonitorHarness h;
  ASSERT_TRUE(h.Started());
  h.System().SetFolder(Obj(kVol), "/vol");
  h.System().SetObject(Obj(kNewFile), File());
  h.Command(qb::driver::kCmdSetOpModeNormal, 1);
  // The same process creates, writes and closes the file, which the monitor treats as one open.
  // The folder made by that process is a separate one, so the shared id does not come from the
  // pid.
  ASSERT_TRUE(h.Deliver({Ev(kFilterCreate, 600, kNewFile, kVol, "n"), Ev(kFilterModify | kFilterCloseWrite, 600, kNewFile, kVol, "n"),
                         Ev(kFilterCreate | kFilterOnDir, 600, kFolder, kVol, "d")}));
  const std::vector<Record> records = h.Drain();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].smrId, records[1].smrId);
  // Ids start above 100000.
  EXPECT_GT(records[0].smrId, 100000u);
  EXPECT_NE(records[2].smrId, records[0].smrId);
  // Unlike the id, the sequence number belongs to the record and not to the open; a new monitor
  // starts it at 1.
  EXPECT_EQ(records[0].sequence, 1u);
  EXPECT_EQ(records[1].sequence, 2u);
  EXPECT_EQ(records[2].sequence, 3u);
}

TEST(MonitorScenarios, TheOldestOpenIsClosedWhenTheTableIsFull) {
  MonitorHarness h;
  ASSERT_TRUE(h.Started());
  h.System().SetFolder(Obj(kVol), "/vol");
  h.Command(qb::driver::kCmdSetOpModeNormal, 1);
  h.Command(qb::driver::kCmdSetDbgOutFlags, 3);
  // Writers that never close: the first one's close comes when the table overflows.
  std::vector<FilterEvent> events{Ev(kFilterModify, 700, kFileA, kVol, "f0")};
  // Together with the writer of f0 this makes one open more than the table holds. The pids differ
  // from each other and begin at 1000, clear of the 700 above, so each event needs a place of its
  // own.
  for (int32_t pid = 0; pid < static_cast<int32_t>(kMaxFilterOpens); ++pid) {
    events.push_back(Ev(kFilterModify, 1000 + pid, kNewFile, kVol, "f1"));
  }
  ASSERT_TRUE(h.Deliver(events));
  const std::vector<Record> records = h.Drain();
  // The write of an open is reported when it closes, and these writers never close. One record
  // therefore means one forced close, and its name shows that the oldest open was chosen, while
  // the rest are still held.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 2u);
  EXPECT_EQ(records[0].name, "/vol/f0");
}

}  // namespace
