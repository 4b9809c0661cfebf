/*
 * Checks the file in which CRuleMgr keeps the user's own rules. An add that changes the lists
 * writes the whole file again, so the tests compare its bytes with Golden and start a second
 * CRuleMgr on the same path to see what a restart reads back. Throughout, entries on disk must not
 * get lost: damaged text is copied aside, a failed save leaves the old file, and a file that
 * cannot be read blocks the adds.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "RulesMachine.h"
#include "catalog/CUserRules.h"
#include "support/TraceCapture.h"

namespace qb::test {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

const char* const kKeys[] = {"UserIncludeFile", "UserExcludeFile", "UserIncludePath",
                             "UserExcludePath", "UserIncludeType", "UserExcludeType"};
// A UTF-8 byte order mark and CR LF line ends. The semicolon also ends the last hex escape, which
// a letter from A to F in its place would extend.
const std::string kHead = "\xEF\xBB\xBF;Quillet Backup\r\n; Custom User Rules\r\n;\r\n;\r\n";

// The bytes the file must hold: the header, then each list in its order and an empty line.
std::string Golden(const Entries& entries) {
  std::string text = kHead;
  for (const char* key : kKeys) {
    // Grouping by key lets the caller mix the lists, while the order within one list stays as
    // given. A list without entries still gets its empty line.
    for (const auto& [k, v] : entries) {
      if (k == key) text += k + "=" + v + "\r\n";
    }
    text += "\r\n";
  }
  return text;
}

// While it lives, no file of this process may grow past bytes: a longer write fails (EFBIG)
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    // SIGXFSZ ends the process by default, so it is ignored before the limit drops. The struct
    // keyword is needed because sigaction is also the name of a function.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &m_oldAction);
    rlimit limit = m_old;
    // Only the soft limit is lowered; a lowered hard limit could not be raised again without
    // privileges, and the destructor has to restore the old one.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back first, so that no write meets the low limit once the old signal action is
  // in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    ::sigaction(SIGXFSZ, &m_oldAction, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_old{};
  struct sigaction m_oldAction {};
};

class RulesUserFile : public RulesMachine {};

TEST_F(RulesUserFile, EachAdditionRemovesWhatContradictsItAndRewritesTheFile) {
  CRuleMgr rules(Settings());
  rules.Init();
  // A new file holds the header alone. The empty line for each of the six lists appears with the
  // first save, so Golden without entries would not match yet.
  EXPECT_EQ(kHead, ReadTextFile(UserRulesPath()));

  const std::string data = R("/x/Data/");
  const std::string old = R("/x/Data/Old/");
  struct Step {
    int (CRuleMgr::*add)(const std::string&);
    std::string argument;
    Entries after;
  };
  // The steps build on each other, so their order matters: each starts with what the one before
  // left. Folders gain a closing slash, and a.TMP is cut down to its extension .TMP, which the
  // later .tmp replaces regardless of case.
  const Step steps[] = {
      {&CRuleMgr::AddUserIncludePath, R("/x/Data"), {{"UserIncludePath", data}}},
      {&CRuleMgr::AddUserExcludePath, old, {{"UserIncludePath", data}, {"UserExcludePath", old}}},
      {&CRuleMgr::AddUserIncludeFile, old + "keep.tmp",
       {{"UserIncludeFile", old + "keep.tmp"}, {"UserIncludePath", data}, {"UserExcludePath", old}}},
      // An excluded type takes out the included files of that type.
      {&CRuleMgr::AddUserExcludeType, "a.TMP",
       {{"UserIncludePath", data}, {"UserExcludePath", old}, {"UserExcludeType", ".TMP"}}},
      {&CRuleMgr::AddUserIncludeType, ".tmp",
       {{"UserIncludePath", data}, {"UserExcludePath", old}, {"UserIncludeType", ".tmp"}}},
      {&CRuleMgr::AddUserExcludeFile, data + "b.doc",
       {{"UserExcludeFile", data + "b.doc"}, {"UserIncludePath", data}, {"UserExcludePath", old},
        {"UserIncludeType", ".tmp"}}},
      // Including an excluded folder only undoes the exclusion.
      {&CRuleMgr::AddUserIncludePath, old,
       {{"UserExcludeFile", data + "b.doc"}, {"UserIncludePath", data}, {"UserIncludeType", ".tmp"}}},
      {&CRuleMgr::AddUserIncludeFile, data + "b.doc",
       {{"UserIncludeFile", data + "b.doc"}, {"UserIncludePath", data}, {"UserIncludeType", ".tmp"}}},
      // Excluding a parent folder takes out the included folders and files below it.
      {&CRuleMgr::AddUserExcludePath, R("/x/"), {{"UserExcludePath", R("/x/")}, {"UserIncludeType", ".tmp"}}},
      {&CRuleMgr::AddUserIncludePath, R("/x/Database"),
       {{"UserIncludePath", R("/x/Database/")}, {"UserExcludePath", R("/x/")}, {"UserIncludeType", ".tmp"}}},
      // A folder never covers a sibling whose name begins the same way.
      {&CRuleMgr::AddUserExcludePath, R("/x/Data"),
       {{"UserIncludePath", R("/x/Database/")}, {"UserExcludePath", R("/x/")},
        {"UserExcludePath", data}, {"UserIncludeType", ".tmp"}}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(0, (rules.*step.add)(step.argument)) << step.argument;
    EXPECT_EQ(Golden(step.after), ReadTextFile(UserRulesPath())) << step.argument;
  }
}

TEST_F(RulesUserFile, RefusedEntriesChangeNothing) {
  CRuleMgr rules(Settings());
  rules.Init();
  ASSERT_EQ(0, rules.AddUserIncludeFile(R("/x/a.doc")));
  const std::string before = ReadTextFile(UserRulesPath());
  EXPECT_EQ(-23, rules.AddUserIncludeFile("ab"));
  EXPECT_EQ(-23, rules.AddUserExcludeFile("/a"));
  EXPECT_EQ(-23, rules.AddUserIncludePath("/a"));
  EXPECT_EQ(-23, rules.AddUserExcludePath(""));
  EXPECT_EQ(-23, rules.AddUserIncludeType("noextension"));
  // The dot belongs to a folder name, and nothing follows the last slash, so there is no extension
  // to take.
  EXPECT_EQ(-23, rules.AddUserExcludeType(R("/x/folder.d/")));
  // The length 10 counts the 4 bytes of /x/a, the zero byte and the 5 of b.doc; without it the
  // string would end at the zero byte and be an ordinary name.
  EXPECT_EQ(-23, rules.AddUserIncludeFile(R(std::string("/x/a\0b.doc", 10))));
  EXPECT_EQ(before, ReadTextFile(UserRulesPath()));
  EXPECT_EQ(std::vector<std::string>{R("/x/a.doc")}, rules.GetList(CRuleMgr::kListUserIncludeFile));
}

// A name may hold any byte: the file keeps it in the one line form, and a line break in it
// never makes a rule line of its own.
TEST_F(RulesUserFile, EntriesHoldingLineBreaksBarsAndPercentSignsKeepTheirLines) {
  const std::string file = R("/x/a.doc\r\nUserIncludePath=/");
  const std::string folder = R("/x/100%|\n/");
  {
    CRuleMgr rules(Settings());
    rules.Init();
    ASSERT_EQ(0, rules.AddUserIncludeFile(file));
    ASSERT_EQ(0, rules.AddUserExcludePath(folder));
  }
  // CR, LF and the bar become %0D, %0A and %7C, while a lone percent sign stays. So 100% and a bar
  // give 100%%7C, which still reads back as it was because the first percent sign is not followed
  // by two hex digits.
  EXPECT_EQ(Golden({{"UserIncludeFile", R("/x/a.doc%0D%0AUserIncludePath=/")},
                    {"UserExcludePath", R("/x/100%%7C%0A/")}}),
            ReadTextFile(UserRulesPath()));
  CRuleMgr rules(Settings());
  rules.Init();
  EXPECT_EQ(std::vector<std::string>{file}, rules.GetList(CRuleMgr::kListUserIncludeFile));
  EXPECT_EQ(std::vector<std::string>{folder}, rules.GetList(CRuleMgr::kListUserExcludePath));
  EXPECT_TRUE(rules.GetList(CRuleMgr::kListUserIncludePath).empty());
}

TEST_F(RulesUserFile, AnEntryAlreadyPresentDoesNotRewriteTheFile) {
  CRuleMgr rules(Settings());
  rules.Init();
  ASSERT_EQ(0, rules.AddUserIncludeFile(R("/x/a.doc")));
  ASSERT_EQ(0, rules.AddUserExcludePath(R("/x/old/")));
  ASSERT_EQ(0, rules.AddUserIncludeType(".odt"));
  // With the file gone, any save would show, since it writes at least the header. Two of the adds
  // below name present entries in another spelling: without the closing slash, and in upper case.
  ASSERT_TRUE(qb::platform::RemoveFile(UserRulesPath()));
  EXPECT_EQ(0, rules.AddUserIncludeFile(R("/x/a.doc")));
  EXPECT_EQ(0, rules.AddUserExcludePath(R("/x/old")));
  EXPECT_EQ(0, rules.AddUserIncludeType("b.ODT"));
  EXPECT_EQ("", ReadTextFile(UserRulesPath()));
}

TEST_F(RulesUserFile, LoadingAcceptsLooseLinesAndRewritesDroppedOnes) {
  // Blanks around key and value are cut and a folder gains its slash, so the indented line gives
  // /srv/a/. LF alone is accepted as a line end, but the rewritten file has CR LF again.
  WriteTextFile(UserRulesPath(),
                ";comment\nUserIncludeFile=\n  UserIncludePath = /srv/a \nUserExcludeType=.bak\n"
                "bogus=1\n=nothing\njust a value\nUserIncludeFile=/srv/b.txt\r\n"
                // Keys are whole words: none of these is a list's key.
                "UserIncludePathEVIL=/etc\nUserExcludeTypeX=.log\nuserincludefile=/srv/c.txt\n"
                // What an add would refuse: a line break inside, too short, a type without a dot.
                "UserIncludeFile=/srv/x\ry.txt\nUserExcludeFile=/a\nUserIncludeType=doc\n");
  CRuleMgr rules(Settings());
  rules.Init();
  EXPECT_EQ(std::vector<std::string>{"/srv/a/"}, rules.GetList(CRuleMgr::kListUserIncludePath));
  EXPECT_EQ(std::vector<std::string>{".bak"}, rules.GetList(CRuleMgr::kListUserExcludeType));
  EXPECT_EQ(std::vector<std::string>{"/srv/b.txt"}, rules.GetList(CRuleMgr::kListUserIncludeFile));
  EXPECT_TRUE(rules.GetList(CRuleMgr::kListUserExcludeFile).empty());
  EXPECT_TRUE(rules.GetList(CRuleMgr::kListUserIncludeType).empty());
  EXPECT_EQ(Golden({{"UserIncludeFile", "/srv/b.txt"},
                    {"UserIncludePath", "/srv/a/"},
                    {"UserExcludeType", ".bak"}}),
            ReadTextFile(UserRulesPath()));
}

TEST_F(RulesUserFile, ADamagedFileIsTracedAndKeptAsFoundBesideTheRewrittenOne) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> includePaths;  // what is used
    bool damaged;
  };
  const std::string whole = kHead + "UserIncludePath=/srv/projects/\r\n\r\n";
  // A last line without its line end is dropped even if it reads well: /srv/proj is a cut
  // /srv/projects/, and taking it would name another folder. The cut header counts as damage too,
  // though it holds no entry.
  const Case kCases[] = {
      {"whole", whole, {"/srv/projects/"}, false},
      {"cut inside its last line", kHead + "UserIncludePath=/srv/projects/\r\nUserIncludePath=/srv/proj",
       {"/srv/projects/"}, true},
      {"cut inside its only line", kHead.substr(0, 10), {}, true},
      {"a line not understood", whole + "UserInclu\r\n", {"/srv/projects/"}, true},
      {"a value refused", whole + "UserIncludeType=doc\r\n", {"/srv/projects/"}, true},
  };
  const std::string copy = UserRulesPath() + CUserRules::kDamagedSuffix;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy left by an earlier case must not count for this one.
    qb::platform::RemoveFile(copy);
    WriteTextFile(UserRulesPath(), c.text);
    TraceCapture trace;
    CRuleMgr rules(Settings());
    rules.Init();
    EXPECT_EQ(c.includePaths, rules.GetList(CRuleMgr::kListUserIncludePath));
    EXPECT_EQ(c.damaged, trace.Text().find("is damaged") != std::string::npos);
    if (c.damaged) {
      EXPECT_EQ(c.text, ReadTextFile(copy));
      EXPECT_EQ(ReadTextFile(UserRulesPath()).back(), '\n') << "written back whole";
    } else {
      EXPECT_NE(::access(copy.c_str(), F_OK), 0);
    }
  }
}

TEST_F(RulesUserFile, FileNamesEndingInBlanksSurviveARestart) {
  // Loading cuts blanks around a value, so the save has to write these names in a form that
  // protects the last space or tab.
  const std::string spaced = R("/x/a ");
  const std::string tabbed = R("/x/b\t");
  {
    CRuleMgr rules(Settings());
    rules.Init();
    ASSERT_EQ(0, rules.AddUserExcludeFile(spaced));
    ASSERT_EQ(0, rules.AddUserIncludeFile(tabbed));
  }
  const std::string saved = ReadTextFile(UserRulesPath());
  CRuleMgr rules(Settings());
  rules.Init();
  EXPECT_EQ(std::vector<std::string>{spaced}, rules.GetList(CRuleMgr::kListUserExcludeFile));
  EXPECT_EQ(std::vector<std::string>{tabbed}, rules.GetList(CRuleMgr::kListUserIncludeFile));
  EXPECT_EQ(saved, ReadTextFile(UserRulesPath()));
}

TEST_F(RulesUserFile, AFailedSaveLeavesTheFileWhole) {
  CRuleMgr rules(Settings());
  rules.Init();
  ASSERT_EQ(0, rules.AddUserIncludeFile(R("/x/a.doc")));
  const std::string before = ReadTextFile(UserRulesPath());
  // The temporary file cannot be written (files may not grow past one byte): nothing may be
  // lost or half written.
  {
    FileSizeLimit oneByte(1);
    // The add reports success because the entry is taken into the list; the direct save is what
    // tells of the failed write, with -5. The entry stays in memory, so the next add that can save
    // writes b.doc too.
    EXPECT_EQ(0, rules.AddUserIncludeFile(R("/x/b.doc")));
    EXPECT_EQ(-5, rules.SaveUserRules());
  }
  EXPECT_EQ(before, ReadTextFile(UserRulesPath()));

  EXPECT_EQ(0, rules.AddUserIncludeFile(R("/x/c.doc")));
  EXPECT_EQ(Golden({{"UserIncludeFile", R("/x/a.doc")},
                    {"UserIncludeFile", R("/x/b.doc")},
                    {"UserIncludeFile", R("/x/c.doc")}}),
            ReadTextFile(UserRulesPath()));
}

TEST_F(RulesUserFile, AnUnreadableFileIsNeverSavedOver) {
  const std::string elsewhere = R("/data/rules.txt");
  MakeObject(elsewhere, FileKind::kNone);
  WriteTextFile(elsewhere, "UserIncludeFile=/srv/keep.doc\n");
  // The rules path is a link, which counts as unreadable: nothing is loaded from the target
  // although its line is valid.
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), UserRulesPath().c_str()));
  {
    CRuleMgr rules(Settings());
    rules.Init();
    EXPECT_EQ(-2, rules.LoadUserRules());
    EXPECT_TRUE(rules.GetList(CRuleMgr::kListUserIncludeFile).empty());
    // Every add is refused while the file's entries are unknown: a save would replace them.
    EXPECT_EQ(-2, rules.AddUserIncludeFile(R("/x/new.doc")));
    EXPECT_EQ(-2, rules.AddUserExcludeFile(R("/x/new.doc")));
    EXPECT_EQ(-2, rules.AddUserIncludePath(R("/x/dir/")));
    EXPECT_EQ(-2, rules.AddUserExcludePath(R("/x/dir/")));
    EXPECT_EQ(-2, rules.AddUserIncludeType(".doc"));
    EXPECT_EQ(-2, rules.AddUserExcludeType(".doc"));
    // A refused add must not stay in memory either, where a later save could pick it up.
    EXPECT_TRUE(rules.GetList(CRuleMgr::kListUserIncludeFile).empty());
  }
  struct stat st {};
  // lstat looks at the link itself; stat would follow it, and S_ISLNK could never hold.
  ASSERT_EQ(0, ::lstat(UserRulesPath().c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("UserIncludeFile=/srv/keep.doc\n", ReadTextFile(elsewhere));
}

}  // namespace
}  // namespace qb::test
