// A fake machine under $QB_ROOT for the rules tests: a password file, users' home folders,
// the service's data folder and files of every kind the rules look at.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "catalog/CRuleMgr.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "support/TempDir.h"

namespace qb::test {

// A machine path moved under $QB_ROOT.
inline std::string R(const std::string& path) { return qb::platform::UnderRoot(path); }

enum class FileKind { kNone, kText, kMz, kElf, kFolder, kLink };

// Creates the object at path with its parent folders.
inline void MakeObject(const std::string& path, FileKind kind) {
  qb::platform::MakeDirs(path.substr(0, path.find_last_of('/')));
  switch (kind) {
    case FileKind::kNone: break;
    case FileKind::kText: WriteTextFile(path, "plain text\n"); break;
    case FileKind::kMz: WriteTextFile(path, std::string("MZ\x90\0\3\0\0\0", 8)); break;
    case FileKind::kElf: WriteTextFile(path, std::string("\x7f" "ELF\2\1\1\0", 8)); break;
    case FileKind::kFolder: qb::platform::MakeDirs(path); break;
    case FileKind::kLink: ASSERT_EQ(0, ::symlink("/etc/hostname", path.c_str())); break;
  }
}

class RulesMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"/etc", "/home", "/root", "/var", "/usr", "/opt", "/srv", "/data",
                               "/backuproot", "/backuprootX", "/fake"}) {
      RemoveTree(R(folder));
    }
    qb::platform::MakeDirs(R("/etc"));
    qb::platform::MakeDirs(qb::platform::ProductDataDir());
    AddUser("root", 0, "/root");
    AddUser("daemon", 1, "/usr/sbin");
    AddUser("bob", 1000, "/home/bob");
  }

  // Appends a password line; the home is created under $QB_ROOT unless createHome is false.
  void AddUser(const std::string& name, int uid, const std::string& home, bool createHome = true) {
    m_passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + R(home) +
                ":/bin/sh\n";
    WriteTextFile(PasswdFile(), m_passwd);
    if (createHome) qb::platform::MakeDirs(R(home));
  }

  std::string PasswdFile() const { return R("/etc/passwd"); }

  CRuleSettings Settings() const {
    CRuleSettings s;
    s.appDataDir = qb::platform::ProductDataDir();
    s.passwdFile = PasswdFile();
    s.mountInfoPath = R("/fake/mountinfo");
    s.sysfsRoot = R("/fake/sys");
    return s;
  }

  std::string SystemRulesPath() const { return qb::platform::ProductDataDir() + "SystemRules.dat"; }
  std::string UserRulesPath() const { return qb::platform::ProductDataDir() + "UserRules.dat"; }

 private:
  std::string m_passwd;
};

}  // namespace qb::test
