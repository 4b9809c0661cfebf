// Which version a restore request means and whether its requester may have it, decided on
// tables: the versions a listing shows, the time asked for, the server's answers under the
// path's form and its earlier form, this machine's records and the requester's accounts.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/CFileList.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "platform/FileAttributes.h"
#include "service/CRestoreDecision.h"

using namespace QuilletBackup_Client;

namespace {

constexpr int32_t kAnn = 1000;
constexpr int32_t kBob = 1001;
constexpr int32_t kStaff = 500;
constexpr uint32_t kCrc = 0xC0FFEEu;

// A version as the server lists it.
struct Record {
  int64_t number;
  int64_t size;
  int64_t lastWriteTime;
};
// The server's answer to one form: its code and the versions it lists.
struct Answer {
  int32_t code;
  std::vector<Record> records;
};

// A version this machine backed up: its owner, group, mode and whether every folder above it
// was open to all.
CFileItemHistoryEntry Recorded(int64_t number, int64_t size, int64_t lastWriteTime, int32_t uid, int32_t gid,
                               uint32_t mode, int32_t reach) {
  return CFileItemHistoryEntry{size, lastWriteTime, static_cast<int32_t>(qb::platform::AttributesWithMode(0x20, mode)),
                               uid, gid, reach, number};
}

class TableFacts : public IRestoreFacts {
 public:
  std::optional<Answer> form;
  std::optional<Answer> earlier;
  std::vector<CFileItemHistoryEntry> recorded;
  std::set<std::pair<int32_t, int32_t>> groups;
  std::vector<bool> asked;  // the form of each question, in order (true: the earlier form)

  void AskFileVersions(CFileStatusQuestion& question) override {
    asked.push_back(question.IsEarlierForm());
    const std::optional<Answer>& answer = question.IsEarlierForm() ? earlier : form;
    if (!answer) return;
    std::vector<CFileVersion> versions;
    for (const Record& r : answer->records) {
      CFileVersion version;
      version.CopyFrom("ann", r.size, r.lastWriteTime, r.number, 0x20, 0, r.size, 1);
      version.m_sourceHashType = kHashTypeCrc32;
      version.m_sourceHash = CrcToHash(kCrc ^ static_cast<uint32_t>(r.number));
      versions.push_back(version);
    }
    question.Answer(answer->code, std::move(versions));
  }
  std::vector<CFileItemHistoryEntry> RecordedVersionsOf(const std::string&) override { return recorded; }
  bool IsAdmin(int32_t uid) override { return uid == 0; }
  bool IsInGroup(int32_t uid, int32_t gid) override { return groups.count({uid, gid}) > 0; }
};

struct Case {
  const char* name;
  std::string path;
  std::vector<Record> listed;  // newest first
  int64_t askedTime;           // 0: the newest
  std::optional<Answer> form;
  std::optional<Answer> earlier;
  std::vector<CFileItemHistoryEntry> recorded;
  int32_t uid;
  // The answer: the code, the reason, and for a version the requester may have, its number
  // and whether it is held under the earlier form; the forms asked, in order.
  int32_t code;
  const char* reason;
  int64_t number;
  bool earlierForm;
  std::vector<bool> asked;
};

const std::string kPlain = "/home/ann/notes.txt";
const std::string kPercent = "/home/ann/100%.txt";  // a name the server may list under its earlier form
const std::vector<Record> kListed = {{0, 20, 2000}, {0, 10, 1000}};
const Answer kBoth = {rcOk, {{8, 20, 2000}, {7, 10, 1000}}};
const auto kAnnsOwn = Recorded(7, 10, 1000, kAnn, kAnn, 0600, 1);
const auto kStaffReads = Recorded(7, 10, 1000, kAnn, kStaff, 0640, 1);

const Case kCases[] = {
    {"the newest, for root", kPlain, kListed, 0, kBoth, {}, {}, 0, rcOk, nullptr, 8, false, {false}},
    {"an earlier one by its time, for its owner", kPlain, kListed, 1000, kBoth, {}, {kAnnsOwn}, kAnn, rcOk, nullptr,
     7, false, {false}},
    {"a time the listing does not show", kPlain, kListed, 1500, kBoth, {}, {}, 0, rcUnknownVersion,
     CRestoreDecision::kNotListed, 0, false, {}},
    {"a time two listed versions share", kPlain, {{0, 20, 1000}, {0, 10, 1000}}, 1000, kBoth, {}, {}, 0,
     rcUnknownVersion, CRestoreDecision::kSameTime, 0, false, {}},
    {"gone from the server", kPlain, kListed, 1000, Answer{rcOk, {{8, 20, 2000}}}, {}, {}, 0, rcUnknownVersion,
     CRestoreDecision::kNotOnServer, 0, false, {false}},
    {"its number held by another version too", kPlain, kListed, 1000, Answer{rcOk, {{7, 20, 2000}, {7, 10, 1000}}},
     {}, {}, 0, rcUnknownVersion, CRestoreDecision::kNumberShared, 0, false, {false}},
    {"held only under the earlier form", kPercent, kListed, 1000, Answer{rcFileNotFound, {}}, kBoth, {}, 0, rcOk,
     nullptr, 7, true, {false, true}},
    {"its earlier form too long to ask under", kPercent, kListed, 1000, Answer{rcFileNotFound, {}},
     Answer{rcBadPath, {}}, {}, 0, rcBadPath, CRestoreDecision::kFormTooLong, 0, false, {false, true}},
    {"the question dropped", kPlain, kListed, 1000, Answer{rcTimedOut, {}}, {}, {}, 0, rcTimedOut, nullptr, 0,
     false, {false}},
    {"the answer not come yet", kPlain, kListed, 1000, std::nullopt, {}, {}, 0, CRestoreDecision::kVersionsPending,
     nullptr, 0, false, {false}},
    {"readable by its group, for a member", kPlain, kListed, 1000, kBoth, {}, {kStaffReads}, kBob, rcOk, nullptr, 7,
     false, {false}},
    {"readable by its group, for another user", kPlain, kListed, 1000, kBoth, {},
     {Recorded(7, 10, 1000, kAnn, kStaff + 1, 0640, 1)}, kBob, rcOk, CRestoreDecision::kNotYourFile, 7, false,
     {false}},
    {"no record of the version, for a user", kPlain, kListed, 1000, kBoth, {}, {}, kBob, rcOk,
     CRestoreDecision::kNoRecord, 7, false, {false}},
    {"a requester not known", kPlain, kListed, 1000, kBoth, {}, {kAnnsOwn}, -1, rcOk, CRestoreDecision::kNotYourFile,
     7, false, {false}},
};

TEST(RestoreDecision, DecidesTheVersionARequestMeansAndWhetherItsRequesterMayHaveIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The listing's item, its versions newest first, marked for the time asked for.
    CFileList listing;
    CFileStatus newest;
    newest.m_size = static_cast<uint64_t>(c.listed.front().size);
    newest.m_mtime = c.listed.front().lastWriteTime;
    CRefPtr<CFileItem> item = listing.AddItem(c.path, 0, &newest);
    ASSERT_TRUE(item);
    for (auto earlier = c.listed.rbegin(); earlier + 1 != c.listed.rend(); ++earlier) {
      listing.RecordBackedUpVersion(item.get(), CFileItemHistoryEntry{earlier->size, earlier->lastWriteTime});
    }
    int32_t files = 0;
    int64_t bytes = 0;
    listing.MarkForRestore(c.path, "/restored/a.txt", c.askedTime, files, bytes);
    ASSERT_EQ(files, 1);

    TableFacts facts;
    facts.form = c.form;
    facts.earlier = c.earlier;
    facts.recorded = c.recorded;
    facts.groups = {{kBob, kStaff}};
    CRestoreDecision decision(facts);
    // As the restore queue asks: the listing's entry, then its version of the server.
    CRestoreDecision::Lookup lookup;
    lookup.path = c.path;
    lookup.code = rcUnknownVersion;
    const int32_t entry = CRestoreDecision::ListedRestoreVersion(*item, lookup.version);
    if (entry >= 0) decision.Ask(lookup, false);
    bool earlierForm = false;
    std::vector<CFileItemHistoryEntry> judged;
    const char* reason = "unset";
    EXPECT_EQ(decision.DecideRestoreVersion(lookup, entry, c.uid, earlierForm, judged, reason), c.code);
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(facts.asked, c.asked);
    if (c.code == rcOk) {
      EXPECT_EQ(lookup.version.number, c.number);
      EXPECT_EQ(lookup.version.sourceCrc, static_cast<int64_t>(kCrc ^ static_cast<uint32_t>(c.number)));
      EXPECT_EQ(earlierForm, c.earlierForm);
    }
  }
}

}  // namespace
