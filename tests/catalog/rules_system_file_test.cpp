/*
 * Checks how CRuleMgr loads the system rules: a test writes a rules text to disk, Init or
 * LoadRulesFromFile reads it, and the getters show what is in force. Init settles between the
 * installed file, the rules already in force and the built-in template, by revision and by whether
 * the file can be read. A file with a damaged frame is refused whole, while a single unreadable
 * part is only skipped. The last tests follow folder tokens to the folders of the fake machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RulesMachine.h"
#include "catalog/RuleText.h"
#include "resources/EmbeddedResource.h"
#include "support/TraceCapture.h"

namespace qb::test {
namespace {

using Strings = std::vector<std::string>;
using qb::rules::ToUpperAscii;

std::string Template() { return std::string(EmbeddedResourceBytes("BIN", 4)); }

// A small valid rules file: one excluded type and the ROOT block, then any further blocks.
std::string SmallRules(int revision, const std::string& excludeType = ".foo",
                       const std::string& blocks = "") {
  // Each section ends with a line holding only >, so the doubled > closes first the inner list and
  // then SYSTEM or DIR. Text passed in blocks must bring its own closing lines.
  return "; test rules\n<RULES_FORMAT_VERSION\n1\n>\n<RULES_REVISION\n" + std::to_string(revision) +
         "\n>\n<SYSTEM\n<EXCLUDE_TYPES\n" + excludeType +
         "\n>\n>\n<DIR=ROOT\n<DEFAULT_ACTION\nexclude\n>\n>\n" + blocks;
}

// Revision 19 is one above the template's 18, so a file with this header is not replaced for its
// age and the tests see how its body is read.
const std::string kHeader = "<RULES_FORMAT_VERSION\n1\n>\n<RULES_REVISION\n19\n>\n";

class RulesSystemFile : public RulesMachine {};

TEST_F(RulesSystemFile, TemplateIsWrittenWhenMissingAndLoaded) {
  CRuleMgr rules(Settings());
  rules.Init();

  const std::string text = ReadTextFile(SystemRulesPath());
  ASSERT_EQ(Template(), text);
  size_t dirBlocks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    ASSERT_TRUE((c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n') << "byte " << i;
    if (c == '\n') {
      ASSERT_EQ('\r', text[i - 1]) << "line end at " << i;
    }
    if (text.compare(i, 5, "<DIR=") == 0) ++dirBlocks;
  }
  EXPECT_EQ(95u, dirBlocks);

  // These numbers belong to the built-in template, so a change to it must be followed here. The
  // revisions 17 and 19 used below are chosen to lie on either side of 18.
  EXPECT_EQ(18, rules.GetRuleRevision());
  EXPECT_EQ(51u, rules.GetList(CRuleMgr::kListExcludeTypes).size());
  EXPECT_EQ(10u, rules.GetList(CRuleMgr::kListNoCompressTypes).size());
  EXPECT_EQ(3u, rules.GetList(CRuleMgr::kListShadowCopyTypes).size());
  EXPECT_EQ(295u, rules.GetList(CRuleMgr::kListNonMzTypes).size());

  // Per profile (root and bob): 20 application-data blocks, 23 local ones and six of the
  // desktop group (cookies have no folder here); once: ROOT, the two program folders,
  // 31 shared application-data blocks and the cache rule. The shared desktop, documents,
  // music, pictures and video folders do not exist, so their blocks yield nothing.
  std::vector<CDirRuleSet> sets = rules.GetDirRuleSets();
  // 35 is 1 + 2 + 31 + 1 and 49 is 20 + 23 + 6, which makes 133 sets for two profiles.
  ASSERT_EQ(35u + 2 * 49u, sets.size());
  EXPECT_EQ("*/CACHE/*", sets.front().GetDir());
  EXPECT_TRUE(sets.front().HasWildcard());
  EXPECT_TRUE(sets.back().IsRoot());
  EXPECT_EQ(kRuleExclude, sets.back().GetDefaultAction());
  // The sets stand in reverse order, the last block of the file first. PROGRAM_FILES gives /usr/
  // and then /opt/, so here /opt/ comes before /usr/, and ROOT closes the list.
  const CDirRuleSet& opt = sets[sets.size() - 3];
  const CDirRuleSet& usr = sets[sets.size() - 2];
  EXPECT_EQ(R("/usr/"), usr.GetDir());
  EXPECT_EQ(R("/opt/"), opt.GetDir());
  for (const CDirRuleSet* set : {&usr, &opt}) {
    EXPECT_EQ(kRuleExclude, set->GetDefaultAction());
    EXPECT_EQ((Strings{".doc", ".ppt", ".xls", ".wpd", ".qdb", ".qdf", ".qbb", ".qbr", ".qbw"}),
              set->IncludeTypes());
    EXPECT_FALSE(set->IsRoot());
  }
}

TEST_F(RulesSystemFile, OlderRevisionIsReplacedByTheTemplateNewerOneIsKept) {
  WriteTextFile(SystemRulesPath(), SmallRules(17));
  CRuleMgr rules(Settings());
  rules.Init();
  EXPECT_EQ(18, rules.GetRuleRevision());
  EXPECT_EQ(Template(), ReadTextFile(SystemRulesPath()));

  WriteTextFile(SystemRulesPath(), SmallRules(19));
  rules.Init();
  EXPECT_EQ(19, rules.GetRuleRevision());
  EXPECT_EQ(SmallRules(19), ReadTextFile(SystemRulesPath()));
  EXPECT_EQ(Strings{".foo"}, rules.GetList(CRuleMgr::kListExcludeTypes));
  EXPECT_EQ(1u, rules.GetDirRuleSets().size());
}

TEST_F(RulesSystemFile, OlderRevisionFallsBackToTheBuiltInTemplateWithoutLooping) {
  // The template goes to the system rules path, so reloading another old file cannot help;
  // nor can a rewrite that fails. Either way the built-in template is loaded once.
  const std::string other = R("/data/old.dat");
  MakeObject(other, FileKind::kNone);
  WriteTextFile(other, SmallRules(17));
  {
    CRuleMgr rules(Settings());
    // The load counts as a success although the template took the place of the file asked for, and
    // that file is left as it was.
    EXPECT_EQ(0, rules.LoadRulesFromFile(other));
    EXPECT_EQ(18, rules.GetRuleRevision());
    EXPECT_EQ(51u, rules.GetList(CRuleMgr::kListExcludeTypes).size());
    EXPECT_EQ(SmallRules(17), ReadTextFile(other));
  }
  CRuleSettings unwritable = Settings();
  // The folders above this path do not exist, so the template cannot be written there and must be
  // loaded without going through the disk.
  unwritable.defaultRulesPath = R("/data/missing/folder/SystemRules.dat");
  CRuleMgr rules(unwritable);
  EXPECT_EQ(0, rules.LoadRulesFromFile(other));
  EXPECT_EQ(18, rules.GetRuleRevision());
}

struct DamagedCase {
  std::string text;
  int code;
};

TEST_F(RulesSystemFile, DamagedFileIsRefusedWholeAndTheRulesInForceStay) {
  // -234 stands for an unknown format version, -239 for a missing revision, -236 for a version or
  // revision that is out of place, not a number or not closed, and -250 for a body that is absent
  // or ends too early.
  const DamagedCase cases[] = {
      {"<RULES_FORMAT_VERSION\n2\n>\n<RULES_REVISION\n19\n>\n<SYSTEM\n>\n", -234},
      {"<RULES_FORMAT_VERSION\n1\n>\n", -239},
      {"<RULES_REVISION\n19\n>\n<SYSTEM\n>\n", -236},
      {"<RULES_FORMAT_VERSION\n1\n>\n<RULES_REVISION\nnew\n>\n<SYSTEM\n>\n", -236},
      {"<RULES_FORMAT_VERSION\n1\n>\n<RULES_REVISION\n19\n", -236},
      // Cut short: inside a list, inside a DIR block, before SYSTEM ends.
      {kHeader + "<SYSTEM\n<EXCLUDE_TYPES\n.a\n", -250},
      {kHeader + "<SYSTEM\n>\n<DIR=ROOT\n<DEFAULT_ACTION\nexclude\n>\n", -250},
      {kHeader + "<SYSTEM\n>\n<DIR ROOT\n", -250},
      {kHeader, -250},
  };
  const std::string path = R("/data/rules.dat");
  MakeObject(path, FileKind::kNone);
  CRuleMgr rules(Settings());
  WriteTextFile(path, SmallRules(19));
  // Rules must be in force before the damaged files come. Several of those also carry revision 19,
  // so the type .foo and the single set are what show that nothing was taken over.
  ASSERT_EQ(0, rules.LoadRulesFromFile(path));
  for (const auto& c : cases) {
    WriteTextFile(path, c.text);
    EXPECT_EQ(c.code, rules.LoadRulesFromFile(path)) << c.text;
    EXPECT_EQ(19, rules.GetRuleRevision()) << c.text;
    EXPECT_EQ(Strings{".foo"}, rules.GetList(CRuleMgr::kListExcludeTypes)) << c.text;
    EXPECT_EQ(1u, rules.GetDirRuleSets().size()) << c.text;
  }
  EXPECT_EQ(-9, rules.LoadRulesFromFile(R("/data/none/rules.dat")));
}

struct UnreadablePart {
  std::string text;  // what stands between SYSTEM's lists and the good DIR block
  std::vector<std::string> excludeTypes;
};

// A list, a line or a DIR block that cannot be read is skipped, traced with its line number
// and counted; the rest of the file is loaded.
TEST_F(RulesSystemFile, APartThatCannotBeReadIsSkippedAndCounted) {
  // Stands after the unreadable part, so it is found only if the reader picks up again at the
  // right line.
  const std::string good = "<DIR=ROOT\n<DEFAULT_ACTION\nexclude\n>\n>\n";
  // The first two lose only the unknown list or the stray line and keep .a. In the others the
  // whole block goes, even for one wrong line inside it: were it kept, the good block behind it
  // would make two sets instead of 1.
  const UnreadablePart cases[] = {
      {"<SYSTEM\n<EXCLUDE_TYPES\n.a\n>\n<OTHER_TYPES\n.b\n>\n>\n", {".a"}},
      {"<SYSTEM\n.x\n<EXCLUDE_TYPES\n.a\n>\n>\n", {".a"}},
      {"<SYSTEM\n>\n<DIR ROOT\n<DEFAULT_ACTION\nexclude\n>\n>\n", {}},
      {"<SYSTEM\n>\n<FOLDER=ROOT\n<DEFAULT_ACTION\nexclude\n>\n>\n", {}},
      {"<SYSTEM\n>\n<DIR=ROOT\n<INCLUDE_TYPES\n.a\n>\n>\n", {}},
      {"<SYSTEM\n>\n<DIR=ROOT\n<DEFAULT_ACTION\nmaybe\n>\n>\n", {}},
      {"<SYSTEM\n>\n<DIR=ROOT\n<DEFAULT_ACTION\nexclude\n>\n<OTHER\n>\n>\n", {}},
      {"<SYSTEM\n>\n<DIR=ROOT\n<DEFAULT_ACTION\nexclude\n>\n.doc\n>\n", {}},
  };
  const std::string path = R("/data/rules.dat");
  MakeObject(path, FileKind::kNone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CRuleMgr rules(Settings());
    WriteTextFile(path, kHeader + c.text + good);
    TraceCapture trace;
    ASSERT_EQ(0, rules.LoadRulesFromFile(path));
    EXPECT_EQ(19, rules.GetRuleRevision());
    EXPECT_EQ(c.excludeTypes, rules.GetList(CRuleMgr::kListExcludeTypes));
    EXPECT_EQ(1u, rules.GetDirRuleSets().size()) << "the good block is read";
    EXPECT_EQ(1, rules.GetUnreadableRuleCount());
    EXPECT_TRUE(trace.Contains("cannot be read, skipped")) << trace.Text();
  }
}

TEST_F(RulesSystemFile, DamagedInstalledFileIsRewrittenFromTheTemplate) {
  // Cut inside the name of a list. The header with its newer revision is intact, but no rules are
  // in force to go back to, so the template is used.
  WriteTextFile(SystemRulesPath(), "<RULES_FORMAT_VERSION\n1\n>\n<RULES_REVISION\n19\n>\n<SYSTEM\n<EXC");
  CRuleMgr rules(Settings());
  rules.Init();
  EXPECT_EQ(18, rules.GetRuleRevision());
  EXPECT_EQ(Template(), ReadTextFile(SystemRulesPath()));
}

TEST_F(RulesSystemFile, DamagedDownloadIsDroppedAndTheRulesInForceStay) {
  WriteTextFile(SystemRulesPath(), SmallRules(19));
  CRuleMgr rules(Settings());
  rules.Init();
  ASSERT_EQ(19, rules.GetRuleRevision());

  // Revision 25 is newer, but the file has format version 3 and no body. Unlike in the test
  // before, rules are in force here, and their text is put back instead of the template.
  WriteTextFile(SystemRulesPath(), "<RULES_FORMAT_VERSION\n3\n>\n<RULES_REVISION\n25\n>\n");
  rules.Init();
  EXPECT_EQ(19, rules.GetRuleRevision());
  EXPECT_EQ(Strings{".foo"}, rules.GetList(CRuleMgr::kListExcludeTypes));
  EXPECT_EQ(SmallRules(19), ReadTextFile(SystemRulesPath()));
}

struct TokenCase {
  std::string pattern;
  Strings folders;
};

TEST_F(RulesSystemFile, FolderTokensExpandToTheFoldersOfThisMachine) {
  CRuleMgr rules(Settings());
  // Tokens match regardless of case, and the folders come back with a closing slash. A folder the
  // machine lacks and an unknown token both give nothing, while ROOT and a pattern without a token
  // pass unchanged.
  const TokenCase cases[] = {
      {"COMMON_APPDATA/Sample Music/", {R("/var/lib/Sample Music/")}},
      {"COMMON_APPDATA", {R("/var/lib/")}},
      {"common_appdata/Google", {R("/var/lib/Google/")}},
      {"PROGRAM_FILES", {R("/usr/"), R("/opt/")}},
      {"COMMON_MUSIC/Sample Music/", {}},
      {"EACHUSER_MYDOCUMENTS/Work", {R("/root/Documents/Work/"), R("/home/bob/Documents/Work/")}},
      {"EACHUSER_TEMPINET", {R("/root/.cache/"), R("/home/bob/.cache/")}},
      {"EACHUSER_COOKIES", {}},
      {"EACHUSER_BOGUS/x/", {}},
      {"*/Cache/*", {"*/Cache/*"}},
      {"ROOT", {"ROOT"}},
  };
  for (const auto& c : cases) {
    // The old entry must be gone even when the pattern gives no folder.
    Strings folders{"stale"};
    rules.EnumSpecialFolders(folders, c.pattern);
    EXPECT_EQ(c.folders, folders) << c.pattern;
  }
}

TEST_F(RulesSystemFile, EachUserBlockGivesOneSetPerProfileAndMissingFoldersNone) {
  const std::string blocks =
      "<DIR=EACHUSER_DESKTOP\\Work\n<DEFAULT_ACTION\ninclude\n>\n<EXCLUDE_TYPES\n.tmp\n>\n"
      "<INCLUDE_TYPES\n.exe\n>\n>\n"
      "<DIR=COMMON_MUSIC\n<DEFAULT_ACTION\ninclude\n>\n<INCLUDE_TYPES\n.mp3\n>\n>\n"
      "<DIR=EACHUSER_APPDATA\\*\\Azureus\\*\n<DEFAULT_ACTION\nexclude\n>\n>\n";
  WriteTextFile(SystemRulesPath(), SmallRules(19, ".foo", blocks));
  CRuleMgr rules(Settings());
  rules.Init();
  std::vector<CDirRuleSet> sets = rules.GetDirRuleSets();
  ASSERT_EQ(5u, sets.size());
  // The last block comes first, and within a block bob before root. A pattern with wildcards is
  // held in upper case, while a plain folder keeps its spelling.
  EXPECT_EQ(ToUpperAscii(R("/home/bob/.config/*/Azureus/*/")), sets[0].GetDir());
  EXPECT_TRUE(sets[0].HasWildcard());
  EXPECT_EQ(ToUpperAscii(R("/root/.config/*/Azureus/*/")), sets[1].GetDir());
  EXPECT_EQ(R("/home/bob/Desktop/Work/"), sets[2].GetDir());
  EXPECT_EQ(R("/root/Desktop/Work/"), sets[3].GetDir());
  for (const CDirRuleSet* set : {&sets[2], &sets[3]}) {
    EXPECT_EQ(kRuleInclude, set->GetDefaultAction());
    EXPECT_EQ(Strings{".tmp"}, set->ExcludeTypes());
    EXPECT_EQ(Strings{".exe"}, set->IncludeTypes());
    EXPECT_FALSE(set->HasWildcard());
  }
  EXPECT_TRUE(sets[4].IsRoot());
}

}  // namespace
}  // namespace qb::test
