// The job base, its job file lines and the job snapshot.
#include <gtest/gtest.h>

#include <string>

#include "CTestJob.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/CJobInfo.h"
#include "trace/Trace.h"

using namespace QuilletBackup_Client;
using qb::test::CTestJob;

namespace {

std::string Serialized(CBackupJob& job) {
  CJobFileWriter file;
  job.Serialize(file);
  return file.GetText();
}

// Reads a job file the way the queue does: first line, then the job's lines.
bool ReadBack(const std::string& text, CTestJob& job) {
  CJobFileReader file(text);
  // The first line names the job's kind and must be taken off here: Deserialize reads by position,
  // so with it left in, the id would be parsed from "testjob 1" and each later field would be off
  // by one.
  std::string first;
  if (!file.ReadLine(first)) return false;
  // The version is passed as 1 instead of being parsed from the first line, so texts given to this
  // helper must have the version 1 layout.
  return job.Deserialize(file, 1);
}

}  // namespace

TEST(JobFile, NewAndEmptyJobs) {
  CTestJob a("/home/u/a.txt", 3, jtFullBackup, "0");
  CTestJob b("/home/u/a.txt", 3, jtFullBackup, "0");
  // A job built with a path makes its own id, so two jobs with equal arguments still differ. The
  // default constructor leaves the id zero, to be filled by Deserialize.
  EXPECT_NE(a.GetId(), GUID{});
  EXPECT_NE(a.GetId(), b.GetId());
  EXPECT_EQ(a.GetResult(), jrNotStarted);
  EXPECT_EQ(a.GetCode(), rcUnknown);
  EXPECT_EQ(a.GetNativeError(), 0);

  CTestJob empty;
  EXPECT_EQ(empty.GetId(), GUID{});
  EXPECT_EQ(empty.GetPath(), "");
}

TEST(JobFile, GoldenLines) {
  CTestJob job("/home/u/report.txt", 4, jtRestore, "+,0");
  job.SetResult(jrStopped);
  job.SetCode(rcTimedOut);
  const std::string id = GuidToString(job.GetId());
  // 32 hex digits and four dashes make 36 characters. The groups of 8, 4, 4, 4 and 12 digits put
  // the dashes at 8, 13, 18 and 23, and the digits are upper case.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    }
  }
  // Enum values are stored as numbers: jtRestore as 2, jrStopped as 3, rcTimedOut as 30.
  // Renumbering an enum or moving a line changes what already saved job files mean.
  EXPECT_EQ(Serialized(job),
            "testjob 1\r\n"
            "id|" + id + "\r\n"
            "type|2\r\n"
            "path|/home/u/report.txt\r\n"
            "priority|4\r\n"
            "result|3\r\n"
            "code|30\r\n"
            "script|+,0\r\n"
            "pos|0\r\n"
            "restartable|1\r\n"
            "wait|0\r\n");
}

// The paths hold the characters the format itself uses: the bar, line ends and the backslash. The
// third one contains a real backslash followed by the letter n, which must not come back as a line
// feed.
TEST(JobFile, RoundTripKeepsAwkwardPaths) {
  const std::string paths[] = {
      "/home/u/a|b.txt",
      "/home/u/line\nbreak\r\n.txt",
      "/home/u/back\\slash\\n.txt",
      "/home/u/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt",
      "|leading bar",
      "/home/u/ends in CR\r",
  };
  for (const std::string& path : paths) {
    CTestJob job(path, 1, jtDeltasBackup, "+,+,0");
    job.SetResult(jrRunning);
    job.SetCode(rcTicketExpired);
    job.SetNativeError(13);
    // The first line and ten fields give 11 line feeds; a line feed of the path written unescaped
    // would make it 12.
    const std::string text = Serialized(job);
    // Each field keeps its own line, and CR appears only before LF.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << path;
    // A CR at the very end is compared with the string's terminating null, so it fails the check
    // without reading out of bounds.
    for (size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1)) {
      EXPECT_EQ(text[i + 1], '\n') << path;
    }

    CTestJob back;
    ASSERT_TRUE(ReadBack(text, back)) << path;
    EXPECT_EQ(back.GetId(), job.GetId());
    EXPECT_EQ(back.GetPath(), path);
    EXPECT_EQ(back.GetType(), jtDeltasBackup);
    EXPECT_EQ(back.GetPriority(), 1);
    EXPECT_EQ(back.GetResult(), jrRunning);
    EXPECT_EQ(back.GetCode(), rcTicketExpired);
    // The native error was set to 13 but has no line in the job file, so a loaded job starts again
    // with 0.
    EXPECT_EQ(back.GetNativeError(), 0);
  }
}

TEST(JobFile, ReadsByPositionAndForgivesBadValues) {
  const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  CTestJob job;
  // Keys are not compared, so "whatever" serves as the id line. A bare LF ends a line too, and the
  // last line needs no line end.
  ASSERT_TRUE(ReadBack("testjob 1\nwhatever|" + id + "\ntype\npath|\npriority|x7\nresult|99999999999\ncode|-99999999999\n"
                       "script|0\npos|0\nrestartable|1\nwait|0",
                       job));
  EXPECT_EQ(GuidToString(job.GetId()), id);
  EXPECT_EQ(job.GetType(), 0);  // no "|": empty value
  EXPECT_EQ(job.GetPath(), "");
  // "x7" does not start with a digit and reads as 0; numbers too large for 32 bits are clamped to
  // the nearest limit, not wrapped.
  EXPECT_EQ(job.GetPriority(), 0);
  EXPECT_EQ(job.GetResult(), INT32_MAX);
  EXPECT_EQ(job.GetCode(), INT32_MIN);

  CTestJob badId;
  ASSERT_TRUE(ReadBack("testjob 1\r\nid|{not-a-guid}\r\ntype|0\r\npath|/a\r\npriority|3\r\nresult|0\r\ncode|1\r\n"
                       "script|0\r\npos|0\r\nrestartable|1\r\nwait|0\r\n",
                       badId));
  EXPECT_EQ(badId.GetId(), GUID{});

  // A bad value is forgiven but an absent line is not: the text stops after the priority, so
  // reading the result fails.
  CTestJob cut;
  EXPECT_FALSE(ReadBack("testjob 1\r\nid|" + id + "\r\ntype|0\r\npath|/a\r\npriority|3\r\n", cut));
}

TEST(JobFile, HexValues) {
  CJobFileWriter out;
  out.WriteHex("hash", 0xDEADBEEF);
  EXPECT_EQ(out.GetText(), "hash|0xDEADBEEF\r\n");
  // The second value has no 0x prefix, and the third needs 33 bits, so it is held at 0xFFFFFFFF.
  // The fourth read finds no line left.
  CJobFileReader in(out.GetText() + "hash|ff\r\nhash|0x1FFFFFFFF\r\n");
  uint32_t a = 0, b = 0, c = 0, d = 7;
  EXPECT_TRUE(in.ReadHex(a));
  EXPECT_TRUE(in.ReadHex(b));
  EXPECT_TRUE(in.ReadHex(c));
  EXPECT_FALSE(in.ReadHex(d));
  EXPECT_EQ(a, 0xDEADBEEFu);
  EXPECT_EQ(b, 0xFFu);
  EXPECT_EQ(c, 0xFFFFFFFFu);
}

TEST(JobFile, ResultNames) {
  EXPECT_STREQ(CJobResultName(0), "NotStarted");
  EXPECT_STREQ(CJobResultName(6), "Aborting");
  EXPECT_STREQ(CJobResultName(8), "CompletedOk");
  EXPECT_STREQ(CJobResultName(9), "???");
  EXPECT_STREQ(CJobResultName(-1), "???");
}

TEST(JobInfo, SnapshotValuesAndPercentages) {
  CTestJob fresh("/a", 3, jtFullBackup, "0");
  CJobInfo none(fresh);
  EXPECT_EQ(none.GetBytesToTransfer(), 0);
  EXPECT_EQ(none.GetByteCount(), 0);
  EXPECT_EQ(none.GetPercentDone(), 0);
  EXPECT_EQ(none.GetTransferPercent(), 0);
  EXPECT_EQ(none.GetTargetPath(), "");
  EXPECT_TRUE(none.IsBackup());
  EXPECT_FALSE(none.IsRestore());

  // The transfer percentage comes from the first pair and the done percentage from the second: 50
  // of 200 is 25, 1 of 3 is 33, rounded down. A total of 0 gives 0 instead of a division by zero.
  struct Case {
    int64_t done, total, sent, toSend;
    int transferPct, donePct;
  } cases[] = {{50, 200, 1, 3, 25, 33}, {1, 3, 200, 200, 33, 100}, {0, 0, 5, 0, 0, 0}};
  for (const Case& c : cases) {
    CTestJob job("/b", 3, jtFullBackup, "0");
    job.SetProgress(c.done, c.total, c.sent, c.toSend);
    CJobInfo info(job);
    EXPECT_EQ(info.GetTransferPercent(), c.transferPct);
    EXPECT_EQ(info.GetPercentDone(), c.donePct);
  }

  CTestJob restore("/home/u/doc.txt", 2, jtRestore, "0");
  restore.SetTargetPath("/tmp/restored/doc.txt");
  restore.SetResult(jrCompletedOk);
  restore.SetCode(rcOk);
  CJobInfo info(restore);
  EXPECT_EQ(info.GetJobId(), GuidToString(restore.GetId()));
  EXPECT_EQ(info.GetTargetPath(), "/tmp/restored/doc.txt");
  EXPECT_EQ(info.GetPriority(), 2);
  EXPECT_EQ(info.GetStateName(), "step0");
  EXPECT_TRUE(info.IsRestore());
  EXPECT_STREQ(info.GetResultName(), "CompletedOk");

  // Static because a lambda without captures can reach only variables of static storage. It is
  // cleared first since its text survives a repeated run of the test in one process.
  static std::string logged;
  logged.clear();
  tbdSetOutputCallback([](int, const char* line) { logged += line; });
  info.Log(TB_ERROR);
  tbdSetOutputCallback(nullptr);
  EXPECT_NE(logged.find("type: Restore jobid: " + info.GetJobId() +
                        " path: /home/u/doc.txt result: CompletedOk code: Ok"),
            std::string::npos)
      << logged;
}
